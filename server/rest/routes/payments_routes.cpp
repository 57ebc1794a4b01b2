#include "server/rest/routes/payments_routes.h"

#include "core/enums/enum_traits.h"
#include "core/models/order.h"
#include "core/models/payment.h"
#include "core/models/shift.h"
#include "core/rules/money.h"
#include "core/ws/ws_message.h"
#include "local_db/src/dao/debt_transactions_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/core/services/event_bus.h"
#include "server/features/orders/optional_text.h"
#include "server/features/orders/order_write_ownership.h"
#include "server/features/orders/paid_order_closer.h"
#include "server/features/staff/authorizing_employee.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <QUuid>

#include <utility>

namespace kelmor {

// Every awaited task below is named before its co_await, and names are unique within each
// coroutine: GCC 12 mishandles temporaries of a co_await expression and reuses frame slots of
// same-named locals.

namespace {

constexpr std::string_view kDebtPermission = "finance.debts.create";

struct PaymentsContext {
    bool forceCloseOrders = false;
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> bus;
    std::shared_ptr<PaidOrderCloser> closer;
};
using Context = std::shared_ptr<const PaymentsContext>;

std::string newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// What a request asks for, read from its headers and body before the transaction; the checks
// run inside it, in the order a terminal learns of its mistakes.
struct PaymentAsk {
    std::optional<std::string> orderId;
    std::optional<std::string> employeeId;  // trimmed
    std::optional<double> amount;
    OrderedJson method;                   // as sent; null when absent
    std::optional<std::string> deviceId;  // trimmed; none when absent or blank
    std::optional<std::string> id;        // as sent, when not blank
    std::optional<double> receivedAmount;
    std::optional<double> changeAmount;
    std::optional<std::string> cardType;
    std::optional<std::string> referenceNumber;
    std::optional<std::string> personName;
    std::optional<std::string> debtorId;  // trimmed
    std::optional<std::string> debtorType;
    std::optional<std::string> debtDueDate;
    std::optional<std::string> debtNote;
    std::optional<DateTime> createdAt;
    std::optional<std::string> idempotencyKey;  // as received
    bool forceClose = false;
    DateTime now;
};

PaymentAsk readAsk(const HttpRequest& request, const OrderedJson& body, bool forceClose) {
    PaymentAsk ask;
    ask.orderId = bodyText(body, "orderId");
    ask.employeeId = bodyTrimmedText(body, "employeeId");
    ask.amount = bodyNumber(body, "amount");
    if (const auto it = body.find("method"); it != body.end()) ask.method = *it;
    if (std::string device = trimAscii(request.header("x-device-id").value_or(""));
        !device.empty()) {
        ask.deviceId = std::move(device);
    }
    if (std::optional<std::string> id = bodyText(body, "id"); id && !trimAscii(*id).empty())
        ask.id = std::move(id);
    ask.receivedAmount = bodyNumber(body, "receivedAmount");
    ask.changeAmount = bodyNumber(body, "changeAmount");
    ask.cardType = bodyText(body, "cardType");
    ask.referenceNumber = bodyText(body, "referenceNumber");
    ask.personName = bodyText(body, "personName");
    ask.debtorId = bodyTrimmedText(body, "debtorId");
    ask.debtorType = bodyText(body, "debtorType");
    ask.debtDueDate = bodyText(body, "debtDueDate");
    ask.debtNote = bodyText(body, "debtNote");
    ask.createdAt = bodyTime(body, "createdAt");
    ask.idempotencyKey = request.header("idempotency-key");
    ask.forceClose = forceClose;
    ask.now = DateTime::now();
    return ask;
}

PaymentType methodOf(const OrderedJson& method) {
    if (!method.is_string()) throw ApiException::badRequest("method field required");
    const std::string& name = method.get_ref<const std::string&>();
    const std::optional<PaymentType> type = enumFromName<PaymentType>(name);
    if (!type) throw ApiException::badRequest("Unknown payment method " + name);
    return *type;
}

bool isAggregatorSource(OrderSource source) {
    return source == OrderSource::uzumTezkor || source == OrderSource::yandexEats;
}

bool sameMoney(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || toTiyin(*a) == toTiyin(*b);
}

// What the terminal chose: the session and the device are the server's, and the time only
// counts when the terminal sent one.
bool sameContent(const Payment& stored, const Payment& asked, bool timeGiven) {
    return stored.orderId == asked.orderId && toTiyin(stored.amount) == toTiyin(asked.amount) &&
           stored.method == asked.method &&
           sameMoney(stored.receivedAmount, asked.receivedAmount) &&
           sameMoney(stored.changeAmount, asked.changeAmount) &&
           stored.cardType == asked.cardType && stored.referenceNumber == asked.referenceNumber &&
           stored.personName == asked.personName && stored.debtorId == asked.debtorId &&
           stored.debtorType == asked.debtorType && stored.debtDueDate == asked.debtDueDate &&
           stored.debtNote == asked.debtNote &&
           (!timeGiven || stored.createdAt.micros == asked.createdAt.micros);
}

// The ledger's charge of a sale on credit, once per payment.
void recordDebtCharge(db::Db& c, const Payment& payment, const DateTime& now) {
    const db::DebtTransactionsDao ledger;
    if (ledger.findByPaymentId(c, payment.id)) return;
    std::optional<DateTime> due;
    if (payment.debtDueDate) due = DateTime::tryParseIso(*payment.debtDueDate);
    ledger.insertIfAbsent(c, db::DebtTransactionsCompanion::insert({
                                 .id = newUuid(),
                                 .deviceId = payment.deviceId,
                                 .direction = "CHARGE",
                                 .debtorType = payment.debtorType.value_or("CUSTOMER"),
                                 .debtorId = payment.debtorId,
                                 .amount = payment.amount,
                                 .orderId = payment.orderId,
                                 .paymentId = payment.id,
                                 .cashierSessionId = payment.cashierSessionId,
                                 .occurredAt = payment.createdAt,
                                 .dueDate = due,
                                 .note = payment.debtNote,
                                 .createdAt = now,
                             }));
}

struct PaymentWrite {
    Payment payment;
    bool replay = false;  // the same payment was stored before: nothing written now
};

// Every check and the write in one transaction, so that what was checked still holds when the
// payment is stored.
PaymentWrite storePayment(db::Db& c, const PaymentAsk& ask) {
    if (!ask.orderId || ask.orderId->empty()) throw ApiException::badRequest("orderId required");
    const std::string& orderId = *ask.orderId;
    const std::optional<Order> order = db::OrdersDao{}.findById(c, orderId);
    if (!order) throw ApiException::notFound("Order " + orderId + " not found");
    if (order->status == OrderStatus::cancelled) {
        throw ApiException::conflict("Buyurtma bekor qilingan — to'lovni qabul qilib bo'lmaydi.",
                                     OrderedJson{{"code", "order-cancelled"}});
    }
    assertMayWriteToOrder(c, ask.employeeId, *order, ask.forceClose);
    if (!ask.amount || toTiyin(*ask.amount) <= 0)
        throw ApiException::badRequest("amount must be > 0");
    if (!isMoneyAmount(*ask.amount)) throw ApiException::badRequest("amount is out of range");
    const PaymentType method = methodOf(ask.method);
    if (method == PaymentType::debt) {
        requireAuthorizingEmployee(c, ask.employeeId, kDebtPermission);
        // A charge that names nobody could never be collected.
        if (!ask.debtorId) throw ApiException::badRequest("debtorId required");
    }
    if (!ask.deviceId) throw ApiException::badRequest("X-Device-Id header required");

    std::optional<std::string> sessionId;
    if (std::optional<std::string> open = db::ShiftsDao{}.activeIdForDevice(c, *ask.deviceId)) {
        sessionId = std::move(open);
    } else {
        sessionId = order->cashierSessionId;
    }
    if (isAggregatorSource(order->source) && !orders::hasText(sessionId)) {
        throw ApiException::conflict(
            "Smena ochilmagan — to'lovni qabul qilib bo'lmaydi. Avval smenani oching.",
            OrderedJson{{"code", "shift_required"}});
    }

    const Payment payment{.id = ask.id.value_or(newUuid()),
                          .deviceId = *ask.deviceId,
                          .orderId = orderId,
                          .cashierSessionId = sessionId,
                          .amount = *ask.amount,
                          .method = method,
                          .receivedAmount = ask.receivedAmount,
                          .changeAmount = ask.changeAmount,
                          .cardType = ask.cardType,
                          .referenceNumber = ask.referenceNumber,
                          .personName = ask.personName,
                          .debtorId = ask.debtorId,
                          .debtorType = ask.debtorType,
                          .debtDueDate = ask.debtDueDate,
                          .debtNote = ask.debtNote,
                          .createdAt = ask.createdAt.value_or(ask.now)};

    // A payment id names one payment: the same one again is a retry, other content a clash.
    if (ask.id) {
        if (std::optional<Payment> stored = db::PaymentsDao{}.findById(c, payment.id)) {
            if (!sameContent(*stored, payment, ask.createdAt.has_value()))
                throw ApiException::conflict("Payment " + payment.id + " already exists");
            return PaymentWrite{.payment = std::move(*stored), .replay = true};
        }
    }

    db::PaymentsDao{}.upsert(c, payment);
    if (method == PaymentType::debt) recordDebtCharge(c, payment, ask.now);
    db::OutboxDao{}.enqueue(c, db::outbox::kPayment, payment.id, db::outbox::kCreate,
                            payment.toJson().dump(),
                            {.idempotencyKey = ask.idempotencyKey,
                             .dependencyType = std::string(db::outbox::kOrder),
                             .dependencyId = orderId});
    return PaymentWrite{.payment = payment};
}

struct OrderNow {
    std::optional<Order> order;
    std::optional<std::int64_t> version;
};

QCoro::Task<OrderNow> readOrderNow(Context ctx, std::string orderId) {
    auto read = [orderId](db::Db& c) {
        return OrderNow{db::OrdersDao{}.findById(c, orderId),
                        db::OrdersDao{}.currentVersion(c, orderId)};
    };
    auto reading = ctx->database->run(std::move(read));
    co_return co_await std::move(reading);
}

// The payment's keys, then whether the order is closed and, when it is, the order as it is now.
OrderedJson paymentAnswer(const Payment& payment, bool closed, const OrderNow& now) {
    OrderedJson answer = payment.toJson();
    answer["orderClosed"] = closed;
    if (closed) {
        answer["order"] = now.order ? now.order->toJson() : OrderedJson(nullptr);
        answer["version"] = now.version ? OrderedJson(*now.version) : OrderedJson(nullptr);
    }
    return answer;
}

QCoro::Task<HttpResponse> recordPayment(Context ctx, HttpRequest request) {
    const OrderedJson body = readJsonBody(request);
    PaymentAsk ask = readAsk(request, body, ctx->forceCloseOrders);
    const std::optional<std::string> employeeId = ask.employeeId;
    auto store = [ask = std::move(ask)](db::Db& c) { return storePayment(c, ask); };
    auto storing = ctx->database->transaction(std::move(store));
    const PaymentWrite written = co_await std::move(storing);
    const Payment& payment = written.payment;

    if (written.replay) {
        // The stored payment as the first answer gave it; "orderClosed" says whether the order
        // is completed by now.
        auto rereading = readOrderNow(ctx, payment.orderId);
        const OrderNow current = co_await std::move(rereading);
        const bool completed = current.order && current.order->status == OrderStatus::completed;
        co_return jsonOk(paymentAnswer(payment, completed, current));
    }

    OrderedJson event = OrderedJson::object();
    event["payment"] = payment.toJson();
    event["orderId"] = payment.orderId;
    event["deviceId"] = payment.deviceId;
    if (ctx->bus) ctx->bus->emitEvent(WsEventType::paymentCompleted, std::move(event));

    bool closed = false;
    if (ctx->closer) {
        auto closing = ctx->closer->closeIfFullyPaid(payment.orderId, payment.deviceId, employeeId,
                                                     ctx->forceCloseOrders);
        const PaidCloseOutcome outcome = co_await std::move(closing);
        closed = outcome == PaidCloseOutcome::closed;
    }
    OrderNow now;
    if (closed) {
        auto reading = readOrderNow(ctx, payment.orderId);
        now = co_await std::move(reading);
    }
    co_return jsonResponse(201, paymentAnswer(payment, closed, now));
}

QCoro::Task<HttpResponse> listOrderPayments(Context ctx, HttpRequest request) {
    const std::string orderId = request.param("orderId");
    auto list = [orderId](db::Db& c) { return db::PaymentsDao{}.listByOrder(c, orderId); };
    auto listing = ctx->database->run(std::move(list));
    const std::vector<Payment> payments = co_await std::move(listing);
    OrderedJson answer = OrderedJson::array();
    for (const Payment& payment : payments)
        answer.push_back(payment.toJson());
    co_return jsonOk(answer);
}

}  // namespace

Router buildPaymentsRouter(PaymentsRoutesDeps deps) {
    const Context c = std::make_shared<const PaymentsContext>(
        PaymentsContext{.forceCloseOrders = deps.forceCloseOrders,
                        .database = std::move(deps.database),
                        .bus = std::move(deps.eventBus),
                        .closer = std::move(deps.paidOrderCloser)});
    auto route = [c](QCoro::Task<HttpResponse> (*handler)(Context, HttpRequest)) -> Handler {
        return [c, handler](HttpRequest request) { return handler(c, std::move(request)); };
    };
    Router router;
    router.post("/", route(&recordPayment));
    router.get("/order/<orderId>", route(&listOrderPayments));
    return router;
}

}  // namespace kelmor
