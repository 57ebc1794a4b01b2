/*
 * Records the return of goods from a completed order: checks the request against the order, its
 * earlier returns and its payments, then stores the return, queues it for the cloud and restocks
 * the goods. record hands this work as a lambda to OrderWriteService, which runs it in its
 * transaction and applies the status change the lambda asks for once every line has been returned.
 * storeReturn holds the sequence and the helpers above it hold one rule each. Refusals are thrown,
 * so a failed check leaves nothing stored.
 */
#include "server/features/orders/order_return_service.h"

#include "core/models/order.h"
#include "core/models/payment.h"
#include "core/models/shift.h"
#include "core/rules/full_return.h"
#include "core/rules/money.h"
#include "core/utils/json_text.h"
#include "core/utils/text.h"
#include "core/utils/uuid.h"
#include "local_db/src/dao/order_returns_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/json_fields.h"
#include "server/core/refusals.h"
#include "server/features/orders/optional_text.h"
#include "server/features/orders/order_write_ownership.h"
#include "server/features/orders/order_write_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace kelmor {

namespace {

// Returned amounts are reals: a rounding residue must not refuse the last line of an order.
constexpr double kAmountTolerance = 1e-6;

// For a replay the last two fields keep their defaults, so they mean something only when replay is
// false.
struct ReturnOutcome {
    db::OrderReturnRow row;
    bool replay = false;
    bool fullyReturned = false;
    std::int64_t orderVersion = 0;
};

// A text of nothing but blanks counts as absent, so "  " is stored as none and not as an empty
// reason.
std::optional<std::string> trimmedOrNone(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    std::string trimmed = trimAscii(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The pointer leads into order.items and holds only as long as the order lives and its items stay
// unchanged. Null means the order has no such item.
const OrderItem* itemNamed(const Order& order, const std::string& id) {
    const auto it = std::find_if(order.items.begin(), order.items.end(),
                                 [&](const OrderItem& item) { return item.id == id; });
    return it == order.items.end() ? nullptr : &*it;
}

// A missing weight and a weight of zero both make the item one that is counted in pieces.
bool isWeighed(const OrderItem& item) {
    return item.weight.value_or(0.0) > 0;
}

// What a line takes back of its item: weight for a weighed item (all of it when the line names
// none), pieces otherwise.
double returnedAmount(const OrderItem& item, double quantity, std::optional<double> weight) {
    // For a weighed item the quantity is ignored. With 1.5 sold by weight, a line naming 0.4 takes
    // back 0.4 and a line naming no weight takes back 1.5. Reading item.weight is valid here
    // because isWeighed has shown it to be present.
    if (!isWeighed(item)) return quantity;
    return weight.value_or(*item.weight);
}

// Meant for lines already stored: a missing or non-numeric value gives the fallback where a
// request's line would be refused.
double numberOr(const OrderedJson& line, const char* key, double fallback) {
    const auto it = line.find(key);
    return it != line.end() && it->is_number() ? it->get<double>() : fallback;
}

// The lines of the body, checked for shape and against the order's items.
std::vector<db::ReturnLine> readLines(const OrderedJson& body, const Order& order) {
    const auto lines = body.find("lines");
    // An empty list is refused along with a missing one, since a return of nothing has no lines to
    // check or restock.
    if (lines == body.end() || !lines->is_array() || lines->empty())
        throw RequestInvalid("lines bo'sh bo'lmasin");
    std::vector<db::ReturnLine> stored;
    for (const OrderedJson& line : *lines) {
        if (!line.is_object()) throw RequestInvalid("lines: noto'g'ri qator");
        const std::optional<std::string> itemId = bodyTrimmedText(line, "orderItemId");
        if (!itemId) throw RequestInvalid("lines: orderItemId majburiy");
        const std::optional<double> quantity = bodyNumber(line, "quantity");
        // Written as a negated comparison so that a value that compares false with everything,
        // such as NaN, is refused too.
        if (!quantity || !(*quantity > 0)) throw RequestInvalid("lines: quantity > 0 bo'lsin");
        std::optional<double> weight;
        // A null weight is the same as none, but a weight that is present has to be a positive
        // number, even for an item sold in pieces.
        if (const auto w = line.find("weight"); w != line.end() && !w->is_null()) {
            weight = bodyNumber(line, "weight");
            if (!weight || !(*weight > 0)) throw RequestInvalid("lines: weight > 0 bo'lsin");
        }
        const OrderItem* item = itemNamed(order, *itemId);
        // A line that names no item of the order could never be checked against what was sold.
        if (!item) throw RequestInvalid("lines: buyurtmada bunday qator yo'q (" + *itemId + ")");
        // Product and variant are taken from the order's item, so the request has no say in which
        // goods the line stands for.
        stored.push_back(db::ReturnLine{.orderItemId = *itemId,
                                        .quantity = *quantity,
                                        .weight = weight,
                                        .productId = item->productId,
                                        .variantId = item->variantId});
    }
    return stored;
}

// Each item may take back at most what was sold less what earlier returns took back.
void checkReturnedAmounts(const Order& order, const std::vector<OrderedJson>& earlierLines,
                          const std::vector<db::ReturnLine>& lines) {
    // Totals per item, in the item's own unit: weight or pieces. A new key starts at zero.
    std::map<std::string, double> returned;
    for (const OrderedJson& line : earlierLines) {
        const auto id = line.find("orderItemId");
        // Earlier lines that cannot be matched to an item are skipped, not refused: they are
        // already stored, and refusing them would block every later return of the order.
        if (id == line.end() || !id->is_string()) continue;
        const OrderItem* item = itemNamed(order, trimAscii(id->get<std::string>()));
        if (!item) continue;
        std::optional<double> weight;
        if (const auto w = line.find("weight"); w != line.end() && w->is_number())
            weight = w->get<double>();
        // Several earlier returns of one item add up here, measured by the same rule as the new
        // lines.
        returned[item->id] += returnedAmount(*item, numberOr(line, "quantity", 0.0), weight);
    }
    for (const db::ReturnLine& line : lines) {
        // The pointer cannot be null: readLines has already refused lines that name no item of
        // this order.
        const OrderItem& item = *itemNamed(order, line.orderItemId);
        // The total is a reference, so two lines of one request that name the same item are added
        // together. With 3 sold and 1 returned earlier, lines of 1 and 2 bring it to 2 and then 4,
        // and the second is refused.
        double& total = returned[item.id];
        total += returnedAmount(item, line.quantity, line.weight);
        const double sold = isWeighed(item) ? *item.weight : static_cast<double>(item.quantity);
        // Without the tolerance, weights of 0.1 and 0.2 would add up to slightly more than a sold
        // 0.3 and the last line would be refused.
        if (total > sold + kAmountTolerance) {
            throw RequestInvalid("lines: qaytariladigan miqdor sotilganidan oshmasin (" + item.id +
                                 ")");
        }
    }
}

// Money a return gives back: the stated refund, or its cash and card parts when they say more.
std::int64_t refundTiyin(double refundAmount, double cashRefund, double cardRefund) {
    // The larger value is taken, not the sum, because the parts may simply split the stated
    // refund. A refund of 50000 with 30000 cash and 20000 card counts as 50000; a refund of 0 with
    // 30000 cash counts as 30000.
    return toTiyin(std::max(refundAmount, cashRefund + cardRefund));
}

// The order's returns may give back at most what its payments took, compared in tiyin.
void checkRefundWithinPaid(db::Db& c, const Order& order,
                           const std::vector<db::OrderReturnRow>& earlier, std::int64_t refund) {
    // A return that gives no money back passes at once, even when the order has no payments.
    if (refund <= 0) return;
    std::int64_t paid = 0;
    for (const Payment& payment : db::PaymentsDao{}.listByOrder(c, order.id))
        paid += toTiyin(payment.amount);
    // Earlier refunds are measured by the same rule as the new one; otherwise their sum could not
    // be compared with it.
    std::int64_t refunded = 0;
    for (const db::OrderReturnRow& r : earlier)
        refunded += refundTiyin(r.refundAmount, r.cashRefund, r.cardRefund);
    // Reaching the paid sum exactly is allowed. With 100000 paid and 70000 given back, another
    // 30000 passes and 40000 is refused.
    if (refunded + refund > paid) {
        throw RequestInvalid(
            "Qaytariladigan summa to'langan summadan oshmasin (to'langan: " +
            formatAmount(static_cast<double>(paid) / 100) +
            ", avval qaytarilgan: " + formatAmount(static_cast<double>(refunded) / 100) + ")");
    }
}

// Cash leaves a drawer, so the session has to be named, has to exist and has to be open; the three
// failures give three different refusals.
void checkCashSession(db::Db& c, const std::optional<std::string>& sessionId) {
    if (!sessionId) throw RequestInvalid("Naqd qaytarish uchun ochiq smena kerak");
    const std::optional<Shift> session = db::ShiftsDao{}.findById(c, *sessionId);
    if (!session) throw RecordNotFound("Smena " + *sessionId + " topilmadi");
    if (session->status != ShiftStatus::open)
        throw StateConflict("Yopilgan smenaga naqd qaytarish yozib bo'lmaydi");
}

// Decodes the stored text into one JSON array, used for both the answer and the outbox payload, so
// the two show the same lines.
OrderedJson linesOf(const db::OrderReturnRow& row) {
    OrderedJson lines = OrderedJson::array();
    for (OrderedJson& line : db::OrderReturnsDao::decodeLines(row.linesJson))
        lines.push_back(std::move(line));
    return lines;
}

OrderReturn returnOf(const db::OrderReturnRow& row) {
    return OrderReturn{.id = row.id,
                       .orderId = row.orderId,
                       .reason = row.reason,
                       .returnedBy = row.returnedBy,
                       .restock = row.restock,
                       .refundAmount = row.refundAmount,
                       .cashRefund = row.cashRefund,
                       .cardRefund = row.cardRefund,
                       .cashierSessionId = row.cashierSessionId,
                       .lines = linesOf(row),
                       .createdAt = row.createdAt,
                       .syncedAt = row.syncedAt};
}

// The cloud learns the return under the order, after the order itself.
void enqueueReturn(db::Db& c, const db::OrderReturnRow& row) {
    // The entry is filed under the order's id, so the return's own id has to travel in the
    // payload.
    OrderedJson payload = OrderedJson::object();
    payload["id"] = row.id;
    payload["reason"] = orders::textOrNull(row.reason);
    payload["returnedBy"] = orders::textOrNull(row.returnedBy);
    payload["restock"] = row.restock;
    payload["cashierSessionId"] = orders::textOrNull(row.cashierSessionId);
    payload["cashRefund"] = row.cashRefund;
    payload["cardRefund"] = row.cardRefund;
    payload["lines"] = linesOf(row);
    // The dependency on the order's entry is what keeps the return behind it in the queue. The key
    // is the stored row's, so the cloud sees the same key the request came with.
    db::OutboxDao{}.enqueue(c, db::outbox::kOrderReturn, row.orderId, db::outbox::kCreate,
                            payload.dump(),
                            {.idempotencyKey = row.idempotencyKey,
                             .dependencyType = std::string(db::outbox::kOrder),
                             .dependencyId = row.orderId});
}

void restockLines(db::Db& c, const Order& order, const std::vector<db::ReturnLine>& lines) {
    const db::ProductsDao products;
    for (const db::ReturnLine& line : lines) {
        const OrderItem& item = *itemNamed(order, line.orderItemId);
        // Stock goes back by the same measure the checks used: weight for a weighed item, pieces
        // otherwise.
        products.restoreStock(c, item.productId, returnedAmount(item, line.quantity, line.weight));
    }
}

// Checks the request against the order and stores the return, all in one transaction, so that
// two returns of one order can never both take back the same goods or money.
ReturnOutcome storeReturn(db::Db& c, const ReturnAsk& request, const DateTime& createdAt) {
    // Both replay lookups come before every check. A first return that emptied the order has
    // cancelled it, so its retry would otherwise be refused below for an order that is no longer
    // completed.
    const db::OrderReturnsDao returns;
    // A twin with the same key may have committed since the replay check.
    if (std::optional<db::OrderReturnRow> stored = returns.findByIdempotencyKey(c, request.key))
        return ReturnOutcome{.row = std::move(*stored), .replay = true};

    // A return id names one return: the same one again is a retry, on another order a clash.
    const OrderedJson& body = request.body;
    // The caller may choose the id; otherwise a new one is made, and the lookup below finds
    // nothing under it.
    const std::string id = bodyRecordId(body).value_or(newUuid());
    if (std::optional<db::OrderReturnRow> sameId = returns.findById(c, id)) {
        if (sameId->orderId != request.orderId)
            throw StateConflict("Return " + id + " already exists");
        // The same id on the same order is answered with the stored return even though the key
        // differs; the new request's lines and amounts are not compared with it.
        return ReturnOutcome{.row = std::move(*sameId), .replay = true};
    }

    const db::OrdersDao ordersDao;
    const std::optional<Order> order = ordersDao.findById(c, request.orderId);
    if (!order) throw RecordNotFound("Order " + request.orderId + " not found");
    // This also stops further returns after a full one, since that one moves the order to
    // cancelled.
    if (order->status != OrderStatus::completed) {
        throw StateConflict("Faqat yakunlangan buyurtmani qaytarib bo'ladi (holat: " +
                            std::string(enumName(order->status)) + ")");
    }
    const std::optional<std::string> returnedBy = bodyTrimmedText(body, "returnedBy");
    // Ownership is checked with the named employee before the lines are read, so someone not
    // allowed to write is told that first.
    assertMayWriteToOrder(c, returnedBy, *order);
    const std::vector<db::ReturnLine> lines = readLines(body, *order);

    const auto restockValue = body.find("restock");
    // Restocking is the default, and only a JSON false turns it off: a missing key, null, 0 or the
    // text "false" all leave it on.
    const bool restock =
        restockValue == body.end() || !restockValue->is_boolean() || restockValue->get<bool>();
    const std::optional<std::string> sessionId = bodyTrimmedText(body, "cashierSessionId");
    // Absent amounts count as zero, so a return of goods without money is a valid request.
    const double refundAmount = bodyMoney(body, "refundAmount").value_or(0.0);
    const double cashRefund = bodyNumber(body, "cashRefund").value_or(0.0);
    const double cardRefund = bodyNumber(body, "cardRefund").value_or(0.0);
    // The signs are checked before the two parts are added up: a negative part could otherwise
    // hide a larger one from the comparison with what was paid.
    if (cashRefund < 0 || cardRefund < 0)
        throw RequestInvalid("cashRefund/cardRefund manfiy bo'lmasin");
    checkMoney(cashRefund, "cashRefund");
    checkMoney(cardRefund, "cardRefund");
    // A refund to card alone needs no session, though one that is named is still stored with the
    // return.
    if (cashRefund > 0) checkCashSession(c, sessionId);

    // Read before the insert below, so the list holds earlier returns only; after it, the new
    // return would count against itself.
    const std::vector<db::OrderReturnRow> earlier = returns.listByOrder(c, request.orderId);
    std::vector<OrderedJson> allLines;
    for (const db::OrderReturnRow& row : earlier) {
        for (OrderedJson& line : db::OrderReturnsDao::decodeLines(row.linesJson))
            allLines.push_back(std::move(line));
    }
    // The new lines are passed apart from the earlier ones because this check adds both together.
    checkReturnedAmounts(*order, allLines, lines);
    checkRefundWithinPaid(c, *order, earlier, refundTiyin(refundAmount, cashRefund, cardRefund));

    ReturnOutcome outcome;
    // What follows works from the row given back by the insert, so the outbox entry and the answer
    // show the return as stored.
    outcome.row = returns.insertIfAbsent(c, db::OrderReturnsCompanion::insert({
                                                .id = id,
                                                .orderId = request.orderId,
                                                .reason = trimmedOrNone(bodyText(body, "reason")),
                                                .returnedBy = returnedBy,
                                                .restock = restock,
                                                .linesJson = db::encodeReturnLines(lines),
                                                .refundAmount = refundAmount,
                                                .cashRefund = cashRefund,
                                                .cardRefund = cardRefund,
                                                .cashierSessionId = sessionId,
                                                .deviceId = request.deviceId,
                                                .idempotencyKey = request.key,
                                                .createdAt = createdAt,
                                            }));
    enqueueReturn(c, outcome.row);
    // Replays have left this function earlier, so a retry does not put the same goods into stock
    // twice.
    if (restock) restockLines(c, *order, lines);

    // The new lines join the list only now: had they been added before checkReturnedAmounts, it
    // would have counted them twice.
    for (OrderedJson& line : db::OrderReturnsDao::decodeLines(outcome.row.linesJson))
        allLines.push_back(std::move(line));
    outcome.fullyReturned = orderFullyReturned(order->items, allLines);
    // The version is read last, within the same transaction, so that the status change that
    // follows expects the order's state as it is now.
    outcome.orderVersion = ordersDao.currentVersion(c, request.orderId).value_or(0);
    return outcome;
}

// The full refund of an order whose returns now cover every line: it joins the return's
// transaction, so the return never stands without the order it emptied being cancelled.
StatusChangeRequest fullRefundOf(const ReturnAsk& request, const ReturnOutcome& outcome) {
    // The cancellation takes its employee and reason from the stored return, so the order's record
    // names the same ones.
    StatusChangeOptions options;
    options.employeeId = outcome.row.returnedBy;
    options.cancellationReason = outcome.row.reason;
    options.enforceCompletionLock = false;
    options.enqueueToCloud = false;  // the cloud cancels the order on the return itself
    options.fullRefund = true;
    // A request without a device is recorded under the name "server", since the status change
    // needs some device id.
    return StatusChangeRequest{.orderId = request.orderId,
                               .target = OrderStatus::cancelled,
                               .expectedVersion = outcome.orderVersion,
                               .deviceId = request.deviceId.value_or("server"),
                               .options = std::move(options)};
}

}  // namespace

OrderReturnService::OrderReturnService(std::shared_ptr<db::AppDatabase> database,
                                       std::shared_ptr<OrderWriteService> orders)
    : database_(std::move(database)), orders_(std::move(orders)) {}

// A read alone: unlike the lookup for debt repayments, it does not queue a missing outbox entry
// again.
QCoro::Task<std::optional<OrderReturn>> OrderReturnService::findByKey(std::string key) {
    auto find = [key](db::Db& c) -> std::optional<OrderReturn> {
        const std::optional<db::OrderReturnRow> row =
            db::OrderReturnsDao{}.findByIdempotencyKey(c, key);
        if (!row) return std::nullopt;
        return returnOf(*row);
    };
    auto finding = database_->run(std::move(find));
    co_return co_await std::move(finding);
}

QCoro::Task<RecordedReturn> OrderReturnService::record(ReturnAsk ask) {
    const DateTime createdAt = DateTime::now();
    // Filled on the worker; read once the transaction has committed.
    auto outcome = std::make_shared<ReturnOutcome>();
    // The lambda's return value is taken up by the status change, so the return itself travels
    // through the shared outcome, which the lambda holds a second pointer to.
    auto store = [ask = std::move(ask), createdAt,
                  outcome](db::Db& c) -> std::optional<StatusChangeRequest> {
        *outcome = storeReturn(c, ask, createdAt);
        // None means no status change: the goods are only partly returned, or this is a retry and
        // the first request has already dealt with the order.
        if (outcome->replay || !outcome->fullyReturned) return std::nullopt;
        return fullRefundOf(ask, *outcome);
    };
    auto storing = orders_->writeWithStatusChange(std::move(store));
    // A refusal or a failed write is rethrown here, so the outcome below is read only when the
    // return is stored.
    co_await std::move(storing);
    co_return RecordedReturn{returnOf(outcome->row), outcome->replay};
}

}  // namespace kelmor
