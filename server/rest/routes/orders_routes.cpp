/*
 * Serves the reading, creation, changing and kitchen firing of orders. A write handler checks the
 * request, turns the body into typed options and passes them to ctx->orders; service refusals are
 * translated on the way out, and the reply is either the text the write stored under its
 * idempotency key or one made from the result. Changes to an existing order also need an If-Match
 * version. Kitchen steps that follow a cancellation or an item change run after the write and can
 * no longer fail the request. The handlers share one const OrdersContext.
 */
#include "server/rest/routes/orders_routes.h"

#include "core/enums/enum_traits.h"
#include "core/utils/decoding_error.h"
#include "core/utils/json_text.h"
#include "core/utils/logger.h"
#include "core/utils/uuid.h"
#include "server/core/services/idempotency_store.h"
#include "server/features/orders/order_reads.h"
#include "server/features/orders/order_write_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/refusal_answers.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"
#include "server/rest/routes/order_returns_route.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>
#include <utility>

namespace kelmor {

namespace {

const Logger kOrdersRoutesLog{"orders_routes"};

// The refusal text in guestCountOf spells this number out, so the two have to change together.
constexpr int kMaxOrderGuests = 500;
// No branch's order comes near this many lines (a line carries any quantity of its product).
constexpr std::size_t kMaxOrderLines = 500;

// Filled once in buildOrdersRouter and then read through a pointer to const by the handlers. A
// coroutine keeps its own OrdersCtxPtr, so the services outlive a request that is still waiting.
struct OrdersContext {
    bool forceCloseOrders = false;
    std::shared_ptr<OrderWriteService> orders;
    std::shared_ptr<OrderReads> reads;
    std::shared_ptr<KitchenFire> kitchen;  // null: no kitchen side
};
using OrdersCtxPtr = std::shared_ptr<const OrdersContext>;

std::optional<std::string> idempotencyKeyOf(const HttpRequest& request) {
    return request.header("idempotency-key");
}

// Makes "?status=" mean the same as no status at all, so an empty filter field does not narrow a
// list or get refused as an unknown name.
std::optional<std::string> nonEmptyQuery(const HttpRequest& request, std::string_view name) {
    std::optional<std::string> value = request.queryParam(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// The keys must match those of composeOrderAnswer: a keyed request is answered with that text, one
// without a key with this object, and clients should see one shape.
OrderedJson orderAnswer(const OrderWriteResult& written) {
    OrderedJson answer = objectWithRoomFor(2);
    answer.emplace("order", written.order.toJson());
    answer.emplace("version", written.version);
    return answer;
}

// The answer of an order write, {"order": …, "version": …}, made from the text the order was
// stored as instead of encoding the order again.
std::string composeOrderAnswer(std::string_view orderText, std::int64_t version) {
    const std::string versionText = std::to_string(version);
    std::string body;
    // The fixed parts take 21 characters: 9 for the opening with "order", 11 for the "version" key
    // with its comma and colon, and 1 for the closing brace. A text of 100 characters at version
    // 12 reserves 124 and uses 123, so the appends do not reallocate.
    body.reserve(orderText.size() + versionText.size() + 22);
    body.append(R"({"order":)").append(orderText).append(R"(,"version":)").append(versionText);
    body.push_back('}');
    return body;
}

// The answer a keyed request's write stores in its transaction, to be answered with `status`;
// none without a key.
std::shared_ptr<AnswerInWrite> answerInWriteOf(const HttpRequest& request, int status) {
    // Must run before the write starts, since the write takes its status and compose function from
    // this object. The request is const but the pointed-to object is shared, so the handler sees
    // through request.answerInWrite what the write stored there.
    if (request.answerInWrite) {
        request.answerInWrite->status = status;
        request.answerInWrite->compose = &composeOrderAnswer;
    }
    return request.answerInWrite;
}

// The answer of an order write: the one the write stored with it, or made from the result.
HttpResponse orderResponse(int status, const OrderWriteResult& written,
                           const std::shared_ptr<AnswerInWrite>& stored) {
    // The stored answer brings its own status, so the one given to answerInWriteOf and the
    // `status` passed here must be the same; createOrder uses 201 for both, the other writes 200.
    if (stored && stored->stored)
        return HttpResponse::text(stored->status, stored->body, "application/json");
    return jsonResponse(status, orderAnswer(written));
}

// Gives a log line something to print for whatever was thrown, including a type that does not
// derive from std::exception. `failure` must not be null.
std::string failureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// 1..500 guests, counted whole; anything else, a missing value included, is refused.
std::int64_t guestCountOf(const OrderedJson& value) {
    const char* refusal = "guestCount must be a positive integer no greater than 500";
    if (!value.is_number()) throw ApiException::badRequest(refusal);
    // The fraction is dropped before the range check: 2.9 counts as 2 and 500.9 as 500, while 0.5
    // becomes 0 and is refused. The check is written as a negation so that a NaN fails it too, and
    // it comes before the cast, which is undefined for a double outside the integer's range.
    const double truncated = std::trunc(value.get<double>());
    if (!(truncated >= 1 && truncated <= kMaxOrderGuests)) throw ApiException::badRequest(refusal);
    return static_cast<std::int64_t>(truncated);
}

// What a terminal may put on a line: amounts it can mean. A weight of 0 is a line still waiting
// for the scale, as an absent one is.
void checkLine(const OrderItem& item, const std::string& at) {
    // `at` names the line in the request, so a refusal points at the exact field, such as
    // "items[2].quantity must be greater than 0".
    checkRecordId(item.id, at + ".id");
    if (item.quantity <= 0) throw ApiException::badRequest(at + ".quantity must be greater than 0");
    // Negating >= rather than testing < 0 also refuses a NaN, for which both comparisons are
    // false.
    if (item.weight && !(*item.weight >= 0))
        throw ApiException::badRequest(at + ".weight must not be negative");
    checkMoney(item.unitPrice, at + ".unitPrice");
    checkMoney(item.totalPrice, at + ".totalPrice");
    checkMoney(item.modifiersTotal, at + ".modifiersTotal");
    // These two prices are optional on a line, so they are checked just when present; the three
    // amounts above always exist.
    if (item.listPrice) checkMoney(*item.listPrice, at + ".listPrice");
    if (item.pricePerKg) checkMoney(*item.pricePerKg, at + ".pricePerKg");
    for (std::size_t m = 0; m < item.modifiers.size(); ++m)
        checkMoney(item.modifiers[m].price, at + ".modifiers[" + std::to_string(m) + "].price");
}

std::vector<OrderItem> itemsOf(const OrderedJson& value) {
    if (!value.is_array()) throw ApiException::badRequest("items must be an array");
    // Every reader of the order reads all its lines: one order must not hold up everyone.
    if (value.size() > kMaxOrderLines) {
        throw ApiException::badRequest("An order holds at most " + std::to_string(kMaxOrderLines) +
                                       " lines; this one has " + std::to_string(value.size()));
    }
    std::vector<OrderItem> items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string at = "items[" + std::to_string(i) + "]";
        // A decoding error knows its path inside the item alone. Prefixing "items[i]" makes it a
        // path in the request body, and the error becomes a 400 instead of an internal failure.
        try {
            items.push_back(OrderItem::fromJson(value[i]));
        } catch (DecodingError& e) {
            e.prependPath(at);
            throw ApiException::badRequest("Invalid item: " + e.describe());
        }
        // Runs after the decoding, on the typed item, and before the next element is read, so the
        // first bad line ends the whole request and no partial list gets out.
        checkLine(items.back(), at);
    }
    return items;
}

// Shared by creation and status change, so an unknown name is a 400 before any write starts.
OrderStatus orderStatusNamed(const std::string& name) {
    const std::optional<OrderStatus> status = enumFromName<OrderStatus>(name);
    if (!status) throw ApiException::badRequest("Unknown order status " + name);
    return *status;
}

// An unknown order comes back as no value, not as an exception. fireOrder turns that into a 404;
// the status and item changes just skip their kitchen step and leave the refusal to the write.
QCoro::Task<std::optional<Order>> readOrder(OrdersCtxPtr ctx, std::string orderId) {
    auto finding = ctx->reads->find(std::move(orderId));
    co_return co_await std::move(finding);
}

// A kitchen step after a committed write: the write stands whatever happens here.
template <class T>
QCoro::Task<void> kitchenFollowUp(QCoro::Task<T> step, std::string warningPrefix) {
    // The failure is kept and logged, never rethrown. A rethrow would tell the terminal that a
    // change failed which is already stored, and invite it to send the change again.
    std::exception_ptr failure;
    try {
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string error = failureText(failure);
        kOrdersRoutesLog.warning(warningPrefix + error, error);
    }
}

// ---- reads ----

QCoro::Task<HttpResponse> listOrders(OrdersCtxPtr ctx, HttpRequest request) {
    const Pagination page = parsePagination(request);
    // Exactly "true" turns this on; "1" or "TRUE" counts as not active.
    const bool active = request.queryParam("active") == "true";
    const std::optional<std::string> deviceId = nonEmptyQuery(request, "deviceId");
    const std::optional<std::string> tableId = nonEmptyQuery(request, "tableId");
    const std::optional<std::string> status = nonEmptyQuery(request, "status");

    db::OrderListQuery query;
    // One source is chosen, in the order active, tableId, status. With active=true and a tableId
    // the table is ignored, and a status that loses here is not even checked for a known name.
    // With none of the three the query keeps its default source.
    if (active) {
        query.source = db::OrderListQuery::Source::open;
    } else if (tableId) {
        query.source = db::OrderListQuery::Source::openAtTable;
        query.tableId = *tableId;
    } else if (status) {
        const std::optional<OrderStatus> named = enumFromName<OrderStatus>(*status);
        if (!named) throw ApiException::badRequest("Unknown status " + *status);
        query.source = db::OrderListQuery::Source::withStatus;
        query.status = *named;
    }
    // The device, session and time filters are set whatever source was chosen, so they combine
    // with it; active=true with a deviceId passes both on.
    query.deviceId = deviceId;
    if (std::string session = trimAscii(request.queryParam("sessionId").value_or(""));
        !session.empty()) {
        query.cashierSessionId = std::move(session);
    }
    // The bounds go through tryParseIso without a check of the result, so a missing or unreadable
    // time is not refused by this handler.
    query.createdFrom = DateTime::tryParseIso(request.queryParam("from").value_or(""));
    query.createdBefore = DateTime::tryParseIso(request.queryParam("to").value_or(""));

    auto listing = ctx->reads->listPage(query, page.offset, page.pageSize);
    const db::OrderListPage found = co_await std::move(listing);
    OrderedJson items = OrderedJson::array();
    for (const Order& order : found.orders)
        items.push_back(order.toJson());
    // The total comes from the listing, not from the length of `items`, which holds at most the
    // current page.
    co_return jsonOk(paginatedPayload(items, page.page, page.pageSize, found.total));
}

// Fields without a value are written as explicit nulls, so each event has the same set of keys and
// a client need not test for missing ones.
OrderedJson statusEventJson(const db::OrderStatusEventRow& row) {
    OrderedJson json = OrderedJson::object();
    json["id"] = row.id;
    json["orderId"] = row.orderId;
    json["fromStatus"] = row.fromStatus ? OrderedJson(*row.fromStatus) : OrderedJson(nullptr);
    json["toStatus"] = row.toStatus;
    json["priority"] = row.priority;
    json["occurredAt"] = row.occurredAt.toIsoString();
    json["cloudLsn"] = row.cloudLsn ? OrderedJson(*row.cloudLsn) : OrderedJson(nullptr);
    json["deviceId"] = row.deviceId;
    json["employeeId"] = row.employeeId ? OrderedJson(*row.employeeId) : OrderedJson(nullptr);
    return json;
}

QCoro::Task<HttpResponse> getOrder(OrdersCtxPtr ctx, HttpRequest request) {
    const std::string id = request.param("id");
    auto reading = ctx->reads->detail(id);
    const OrderDetail detail = co_await std::move(reading);
    // A missing order text is what marks the order as unknown; the history is not consulted, so an
    // unknown id is a 404 and not an order with empty events.
    if (!detail.orderText) throw ApiException::notFound("Order " + id + " not found");
    OrderedJson events = OrderedJson::array();
    for (const db::OrderStatusEventRow& row : detail.history)
        events.push_back(statusEventJson(row));
    // The order as stored: an order of hundreds of lines is not encoded again for each reader.
    const std::string version = std::to_string(detail.version.value_or(1));
    const std::string history = dumpJson(events);
    std::string body;
    // The fixed parts take 37 characters: 9 for "order", 11 for "version", 16 for "statusEvents"
    // and 1 for the closing brace, each with its punctuation; 40 leaves a little room. The texts
    // are spliced in unescaped, so orderText has to be complete JSON already.
    body.reserve(detail.orderText->size() + version.size() + history.size() + 40);
    body.append(R"({"order":)").append(*detail.orderText);
    body.append(R"(,"version":)").append(version);
    body.append(R"(,"statusEvents":)").append(history).push_back('}');
    co_return jsonRawOk(std::move(body));
}

// ---- creation ----

QCoro::Task<HttpResponse> createOrder(OrdersCtxPtr ctx, HttpRequest request) {
    const OrderedJson body = readJsonBody(request);
    const std::string deviceId = requireDeviceId(request);
    // Read once, so an order without times gets the same instant for both. With just createdAt
    // given, say 10:00, updatedAt is 10:00 too and not the moment the request arrived.
    const DateTime now = DateTime::now();
    const DateTime createdAt = bodyTime(body, "createdAt").value_or(now);
    const DateTime updatedAt = bodyTime(body, "updatedAt").value_or(createdAt);

    OrderType type = OrderType::dineIn;
    // A missing or non-text orderType leaves dineIn, but a text that names no type is refused
    // rather than replaced. The status below follows the same rule with draft.
    if (const auto it = body.find("orderType"); it != body.end() && it->is_string()) {
        const std::string& name = it->get_ref<const std::string&>();
        const std::optional<OrderType> named = enumFromName<OrderType>(name);
        if (!named) throw ApiException::badRequest("Unknown orderType " + name);
        type = *named;
    }
    const std::optional<std::string> employeeId = bodyText(body, "employeeId");

    OrderStatus status = OrderStatus::draft;
    if (const auto it = body.find("status"); it != body.end() && it->is_string())
        status = orderStatusNamed(it->get<std::string>());

    Order order;
    // A terminal may bring its own id; a new one is made just when the body has none.
    order.id = bodyRecordId(body).value_or(newUuid());
    order.deviceId = deviceId;
    order.orderType = type;
    order.source = OrderSource::own;
    order.status = status;
    // Null counts as absent for items and guestCount, leaving the order's defaults. Any other
    // wrong value goes to the parser and is refused there.
    if (const auto it = body.find("items"); it != body.end() && !it->is_null())
        order.items = itemsOf(*it);
    if (const auto it = body.find("guestCount"); it != body.end() && !it->is_null())
        order.guestCount = guestCountOf(*it);
    order.createdAt = createdAt;
    order.updatedAt = updatedAt;
    order.tableId = bodyText(body, "tableId");
    order.reservationId = bodyText(body, "reservationId");
    order.customerId = bodyText(body, "customerId");
    order.customerName = bodyText(body, "customerName");
    order.customerPhone = bodyText(body, "customerPhone");
    order.customerAddress = bodyText(body, "customerAddress");
    order.waiterId = bodyText(body, "waiterId");
    order.note = bodyText(body, "note");
    order.label = bodyText(body, "label");
    // Amounts the body leaves out are stored as 0, not worked out from the lines; this handler
    // does not compare a given total with the items either.
    order.subtotal = bodyMoney(body, "subtotal").value_or(0.0);
    order.tax = bodyMoney(body, "tax").value_or(0.0);
    order.discount = bodyMoney(body, "discount").value_or(0.0);
    order.total = bodyMoney(body, "total").value_or(0.0);
    order.serviceCharge = bodyMoney(body, "serviceCharge").value_or(0.0);
    order.roomCharge = bodyMoney(body, "roomCharge").value_or(0.0);
    const std::optional<std::string> sessionId = bodyText(body, "cashierSessionId");

    // Copied now because the order is moved into create() below, while a refusal still needs the
    // id.
    const std::string orderId = order.id;
    std::exception_ptr failure;
    std::optional<OrderWriteResult> created;
    try {
        auto creating = ctx->orders->create(std::move(order), deviceId,
                                            {.employeeId = employeeId,
                                             .cashierSessionId = sessionId,
                                             .idempotencyKey = idempotencyKeyOf(request),
                                             .answer = answerInWriteOf(request, 201)});
        created = co_await std::move(creating);
    } catch (...) {
        failure = std::current_exception();
    }
    // raiseOrderCreateRefusal has to leave by throwing: after a failure `created` is empty, and
    // the next line dereferences it.
    if (failure) raiseOrderCreateRefusal(orderId, failure);
    co_return orderResponse(201, *created, request.answerInWrite);
}

// ---- status and items ----

QCoro::Task<HttpResponse> changeStatus(OrdersCtxPtr ctx, HttpRequest request) {
    const std::string id = request.param("id");
    // The version is demanded before the body is read, so a change without one is refused first,
    // whatever else is wrong with it.
    const IfMatch ifMatch = requireIfMatch(request);
    const OrderedJson body = readJsonBody(request);
    const auto statusValue = body.find("status");
    if (statusValue == body.end() || !statusValue->is_string())
        throw ApiException::badRequest("status field required");
    const OrderStatus target = orderStatusNamed(statusValue->get<std::string>());
    const std::string deviceId = requireDeviceId(request);

    StatusChangeOptions options;
    options.employeeId = bodyText(body, "employeeId");
    options.cashierSessionId = bodyText(body, "cashierSessionId");
    options.idempotencyKey = idempotencyKeyOf(request);
    options.answer = answerInWriteOf(request, 200);
    options.occurredAt = bodyTime(body, "occurredAt");
    // Comes from the server's settings and not from the body, so a client cannot ask for it.
    options.forceClose = ctx->forceCloseOrders;

    // Whether this request is what cancels the order decides the kitchen's cancellation.
    std::optional<Order> before;
    // Read before the write, as afterwards the earlier status is gone. The read is spared for
    // other targets and without a kitchen, and `before` then stays empty, which also switches off
    // the step below.
    if (target == OrderStatus::cancelled && ctx->kitchen) {
        auto reading = readOrder(ctx, id);
        before = co_await std::move(reading);
    }
    auto changing = answeringOrderRefusals(
        id, ctx->orders->changeStatus(id, target, ifMatch.version, deviceId, options));
    const OrderWriteResult written = co_await std::move(changing);

    // Both sides are compared: an order already cancelled before the request must not send a
    // second cancellation to the kitchen, and one the write did not leave cancelled must not send
    // any.
    if (before && before->status != OrderStatus::cancelled &&
        written.order.status == OrderStatus::cancelled) {
        auto cancelling = kitchenFollowUp(
            ctx->kitchen->fireOrderCancellation(id, options.employeeId, std::nullopt),
            "cancel fire failed for order " + id + ": ");
        co_await std::move(cancelling);
    }
    co_return orderResponse(200, written, request.answerInWrite);
}

// The kitchen's side of an item change: a whole-order cancellation when the change cancelled
// the order, otherwise tickets for the fired amounts it removed.
QCoro::Task<void> cancelInKitchen(OrdersCtxPtr ctx, Order before, Order after,
                                  std::optional<std::string> requestedBy,
                                  std::optional<std::string> reason) {
    // Requires a kitchen: patchItems calls this only with `before` set, which it reads only when
    // ctx->kitchen is present. The reference stays valid across the waits because this coroutine
    // holds ctx.
    KitchenFire& kitchen = *ctx->kitchen;
    // A cancelled order is handled as a whole and returns here, so its removed lines are not
    // queued as separate cancellations as well.
    if (before.status != OrderStatus::cancelled && after.status == OrderStatus::cancelled) {
        auto whole = kitchen.fireOrderCancellation(after.id, requestedBy, reason);
        co_await std::move(whole);
        co_return;
    }
    auto recording = kitchen.recordRemovedItems(after, before, reason);
    const int queued = co_await std::move(recording);
    // Recording comes first because the printing works on what was queued. A count of 0, as when
    // nothing removed had to be cancelled, prints no ticket.
    if (queued > 0) {
        auto printing = kitchen.fireQueuedCancellations(after.id, requestedBy);
        co_await std::move(printing);
    }
}

QCoro::Task<HttpResponse> patchItems(OrdersCtxPtr ctx, HttpRequest request) {
    const std::string id = request.param("id");
    const IfMatch ifMatch = requireIfMatch(request);
    const OrderedJson body = readJsonBody(request);
    const auto itemsValue = body.find("items");
    // A missing key is refused here because there is no value to hand over; null or an object
    // reaches itemsOf and gets the same words. An empty array passes both checks.
    if (itemsValue == body.end()) throw ApiException::badRequest("items must be an array");
    std::vector<OrderItem> items = itemsOf(*itemsValue);
    const std::string deviceId = requireDeviceId(request);

    ItemsPatchOptions options;
    options.authorizedByEmployeeId = bodyText(body, "authorizedByEmployeeId");
    options.cancellationReason = bodyText(body, "cancellationReason");
    options.deliveryFee = bodyMoney(body, "deliveryFee");
    // "discount" wins over "discountAmount"; the second key is looked at only when the first gave
    // no value, so a discount of 0 is kept.
    options.discountAmount = bodyMoney(body, "discount");
    if (!options.discountAmount) options.discountAmount = bodyMoney(body, "discountAmount");
    options.discountPercent = bodyNumber(body, "discountPercent");
    // Both ends are allowed: 0 and 100 pass, 100.5 is refused. The negated form refuses a NaN as
    // well.
    if (options.discountPercent &&
        !(*options.discountPercent >= 0 && *options.discountPercent <= 100))
        throw ApiException::badRequest("discountPercent must be from 0 to 100");
    options.employeeId = bodyText(body, "employeeId");
    options.idempotencyKey = idempotencyKeyOf(request);
    options.answer = answerInWriteOf(request, 200);
    options.notes = bodyText(body, "notes");
    options.roomCharge = bodyMoney(body, "roomCharge");
    options.serviceCharge = bodyMoney(body, "serviceCharge");
    options.subtotal = bodyMoney(body, "subtotal");
    options.tax = bodyMoney(body, "tax");
    options.total = bodyMoney(body, "total");
    // These two are copied out before `options` is moved into the write, because the kitchen step
    // needs them afterwards. The authorizing employee comes before the one who sent the change.
    const std::optional<std::string> requestedBy =
        options.authorizedByEmployeeId ? options.authorizedByEmployeeId : options.employeeId;
    const std::optional<std::string> reason = options.cancellationReason;

    // The order before the change tells the kitchen what the change removed.
    std::optional<Order> before;
    if (ctx->kitchen) {
        auto reading = readOrder(ctx, id);
        before = co_await std::move(reading);
    }
    auto patching =
        answeringOrderRefusals(id, ctx->orders->patchItems(id, deviceId, ifMatch.version,
                                                           std::move(items), std::move(options)));
    const OrderWriteResult written = co_await std::move(patching);

    // `before` is empty without a kitchen or when the read found no order, so this also guards the
    // kitchen pointer used in cancelInKitchen. The reply below waits for the step to finish but
    // does not depend on its success.
    if (before) {
        auto following =
            kitchenFollowUp(cancelInKitchen(ctx, *before, written.order, requestedBy, reason),
                            "cancel queue/fire failed for order " + id + ": ");
        co_await std::move(following);
    }
    co_return orderResponse(200, written, request.answerInWrite);
}

// ---- single fields ----

FieldPatchTarget fieldTarget(const HttpRequest& request, const OrderedJson& body,
                             const IfMatch& ifMatch, std::string deviceId) {
    // Gathers what the single-field writes have in common. It also prepares the stored answer with
    // status 200, so it has to be called before the write is started.
    return FieldPatchTarget{.orderId = request.param("id"),
                            .deviceId = std::move(deviceId),
                            .expectedVersion = ifMatch.version,
                            .employeeId = bodyText(body, "employeeId"),
                            .idempotencyKey = idempotencyKeyOf(request),
                            .answer = answerInWriteOf(request, 200)};
}

// The common ending of the single-field routes. `stored` must be the same object as the target's
// answer, because the write fills that one and orderResponse looks for the text here.
QCoro::Task<HttpResponse> answerFieldPatch(OrdersCtxPtr ctx, std::string orderId,
                                           std::shared_ptr<AnswerInWrite> stored,
                                           QCoro::Task<OrderWriteResult> write) {
    auto writing = answeringOrderRefusals(std::move(orderId), std::move(write));
    const OrderWriteResult written = co_await std::move(writing);
    co_return orderResponse(200, written, stored);
}

QCoro::Task<HttpResponse> patchTable(OrdersCtxPtr ctx, HttpRequest request) {
    const IfMatch ifMatch = requireIfMatch(request);
    const OrderedJson body = readOptionalJsonBody(request);
    // The query comes first and the body second. An empty "?tableId=" counts as absent, so a
    // tableId in the body is still used.
    std::optional<std::string> tableId = nonEmptyQuery(request, "tableId");
    if (!tableId) tableId = bodyText(body, "tableId");
    // Trimmed after the choice: a query of spaces is chosen over the body, becomes empty here and
    // is refused.
    const std::string table = trimAscii(tableId.value_or(""));
    if (table.empty()) throw ApiException::badRequest("tableId query param or body field required");
    FieldPatchTarget target = fieldTarget(request, body, ifMatch, requireDeviceId(request));
    TablePatch patch{.tableId = table,
                     .serviceCharge = bodyMoney(body, "serviceCharge"),
                     .roomCharge = bodyMoney(body, "roomCharge"),
                     .total = bodyMoney(body, "total")};
    // Copied before the call below, which moves `target` away; the order in which arguments are
    // evaluated is not fixed, so reading target.orderId there could find it emptied.
    const std::string id = target.orderId;
    auto answering = answerFieldPatch(ctx, id, request.answerInWrite,
                                      ctx->orders->patchTable(std::move(target), std::move(patch)));
    co_return co_await std::move(answering);
}

QCoro::Task<HttpResponse> patchWaiter(OrdersCtxPtr ctx, HttpRequest request) {
    const IfMatch ifMatch = requireIfMatch(request);
    const OrderedJson body = readOptionalJsonBody(request);
    // The first source that gives a value wins, even a blank one, which then fails the check below
    // instead of falling through. A body's employeeId serves as the waiter last of all, and
    // fieldTarget also puts it into the target's employeeId.
    std::optional<std::string> waiterId = request.queryParam("employeeId");
    if (!waiterId) waiterId = request.queryParam("waiterId");
    if (!waiterId) waiterId = bodyText(body, "waiterId");
    if (!waiterId) waiterId = bodyText(body, "employeeId");
    const std::string waiter = trimAscii(waiterId.value_or(""));
    if (waiter.empty())
        throw ApiException::badRequest("employeeId query param or waiterId body field required");
    FieldPatchTarget target = fieldTarget(request, body, ifMatch, requireDeviceId(request));
    const std::string id = target.orderId;
    auto answering = answerFieldPatch(ctx, id, request.answerInWrite,
                                      ctx->orders->patchWaiter(std::move(target), waiter));
    co_return co_await std::move(answering);
}

QCoro::Task<HttpResponse> patchCustomer(OrdersCtxPtr ctx, HttpRequest request) {
    const IfMatch ifMatch = requireIfMatch(request);
    const OrderedJson body = readOptionalJsonBody(request);
    // The body's key wins even when it is null: that is how a terminal clears the customer.
    std::optional<std::string> customerId;
    if (const auto it = body.find("customerId"); it != body.end()) {
        if (it->is_string()) customerId = it->get<std::string>();
    } else {
        customerId = request.queryParam("customerId");
    }
    // A blank id becomes no id, so an empty text clears the customer just as null does. Without a
    // value from body or query the patch likewise carries no customerId; this route refuses
    // neither.
    if (customerId) {
        customerId = trimAscii(*customerId);
        if (customerId->empty()) customerId.reset();
    }
    CustomerPatch patch{.customerId = customerId,
                        .customerName = bodyText(body, "customerName"),
                        .customerPhone = bodyText(body, "customerPhone"),
                        .customerAddress = bodyText(body, "customerAddress")};
    FieldPatchTarget target = fieldTarget(request, body, ifMatch, requireDeviceId(request));
    const std::string id = target.orderId;
    auto answering =
        answerFieldPatch(ctx, id, request.answerInWrite,
                         ctx->orders->patchCustomer(std::move(target), std::move(patch)));
    co_return co_await std::move(answering);
}

QCoro::Task<HttpResponse> patchNotes(OrdersCtxPtr ctx, HttpRequest request) {
    const IfMatch ifMatch = requireIfMatch(request);
    const OrderedJson body = readJsonBody(request);
    // "notes" is preferred and "note" accepted in its place. With neither the request is refused,
    // so leaving the field out cannot wipe the stored notes by accident.
    std::optional<std::string> notes = bodyText(body, "notes");
    if (!notes) notes = bodyText(body, "note");
    if (!notes) throw ApiException::badRequest("notes field required");
    FieldPatchTarget target = fieldTarget(request, body, ifMatch, requireDeviceId(request));
    const std::string id = target.orderId;
    auto answering = answerFieldPatch(ctx, id, request.answerInWrite,
                                      ctx->orders->patchNotes(std::move(target), std::move(notes)));
    co_return co_await std::move(answering);
}

QCoro::Task<HttpResponse> patchLabel(OrdersCtxPtr ctx, HttpRequest request) {
    const IfMatch ifMatch = requireIfMatch(request);
    const OrderedJson body = readJsonBody(request);
    FieldPatchTarget target = fieldTarget(request, body, ifMatch, requireDeviceId(request));
    // Unlike the notes, a label without a value is not refused: it is passed on as no value, and
    // the write decides what that means.
    std::optional<std::string> label = bodyText(body, "label");
    const std::string id = target.orderId;
    auto answering = answerFieldPatch(ctx, id, request.answerInWrite,
                                      ctx->orders->patchLabel(std::move(target), std::move(label)));
    co_return co_await std::move(answering);
}

QCoro::Task<HttpResponse> patchGuests(OrdersCtxPtr ctx, HttpRequest request) {
    const IfMatch ifMatch = requireIfMatch(request);
    const OrderedJson body = readJsonBody(request);
    const auto value = body.find("guestCount");
    // A missing key is turned into a JSON null, which guestCountOf refuses as not a number, so
    // absence and a wrong type get the same message.
    const std::int64_t guests = guestCountOf(value == body.end() ? OrderedJson() : *value);
    FieldPatchTarget target = fieldTarget(request, body, ifMatch, requireDeviceId(request));
    const std::string id = target.orderId;
    auto answering = answerFieldPatch(ctx, id, request.answerInWrite,
                                      ctx->orders->patchGuests(std::move(target), guests));
    co_return co_await std::move(answering);
}

// ---- kitchen ----

QCoro::Task<HttpResponse> fireOrder(OrdersCtxPtr ctx, HttpRequest request) {
    const std::string id = request.param("id");
    const OrderedJson body = readOptionalJsonBody(request);
    // Checked before the order is read: without a kitchen the answer is 503 even for an id that
    // does not exist.
    if (!ctx->kitchen) {
        throw ApiException(503, "Service Unavailable", "Kitchen printing is not available");
    }
    auto reading = readOrder(ctx, id);
    const std::optional<Order> order = co_await std::move(reading);
    if (!order) throw ApiException::notFound("Order " + id + " not found");
    const std::optional<std::string> employeeId = bodyTrimmedText(body, "employeeId");
    // Stands outside the try block below, so its refusal leaves unchanged and nothing has been
    // sent to the kitchen by then.
    auto checking = ctx->orders->checkMayWrite(*order, employeeId);
    co_await std::move(checking);

    // Without an employee in the body, the device id from the header stands in as the requester;
    // if that is missing too, the kitchen gets no value.
    std::optional<std::string> requestedBy = bodyText(body, "employeeId");
    if (!requestedBy) requestedBy = request.header("x-device-id");
    std::exception_ptr failure;
    KitchenFireResult fired;
    try {
        auto firing = ctx->kitchen->fire(id, bodyText(body, "message"), requestedBy);
        fired = co_await std::move(firing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) raiseOrderWriteRefusal(id, failure);

    // Read again after the firing, so the answer shows the order and version as they stand now and
    // not the copy loaded for the permission check.
    auto rereading = ctx->reads->findWithVersion(id);
    const OrderWithVersion after = co_await std::move(rereading);
    OrderedJson answer = OrderedJson::object();
    if (after.order) answer["order"] = after.order->toJson();
    answer["version"] = after.version.value_or(1);
    // Kept in a named variable because items() refers to the object it is called on; looping over
    // a temporary's items() would leave that reference dangling. The result's keys are merged at
    // the top level, so a key called "order" or "version" in it would replace the one set above.
    const OrderedJson result = fired.toJson();
    for (const auto& [key, value] : result.items())
        answer[key] = value;
    co_return jsonOk(answer);
}

}  // namespace

Router buildOrdersRouter(OrdersRoutesDeps deps) {
    // Built through a non-const pointer and then handed out as a pointer to const, so no handler
    // can change the shared state.
    auto ctx = std::make_shared<OrdersContext>();
    ctx->forceCloseOrders = deps.forceCloseOrders;
    ctx->orders = std::move(deps.orderWrites);
    ctx->reads = std::move(deps.orderReads);
    ctx->kitchen = std::move(deps.kitchenFire);
    const OrdersCtxPtr c = ctx;
    // Binds a handler to the context. The inner lambda is no coroutine itself: it passes the
    // context and the request as by-value parameters, which live in the handler's own frame and
    // stay valid while it waits, whatever becomes of the lambda.
    auto route = [c](QCoro::Task<HttpResponse> (*handler)(OrdersCtxPtr, HttpRequest)) -> Handler {
        return [c, handler](HttpRequest request) { return handler(c, std::move(request)); };
    };

    Router router;
    router.get("/", route(&listOrders));
    router.get("/<id>", route(&getOrder));
    router.post("/", route(&createOrder));
    router.patch("/<id>/status", route(&changeStatus));
    router.patch("/<id>/items", route(&patchItems));
    router.patch("/<id>/table", route(&patchTable));
    router.patch("/<id>/waiter", route(&patchWaiter));
    router.patch("/<id>/customer", route(&patchCustomer));
    router.patch("/<id>/notes", route(&patchNotes));
    router.patch("/<id>/label", route(&patchLabel));
    router.patch("/<id>/guests", route(&patchGuests));
    // The returns handler brings its own service and does not use OrdersContext, so it is added
    // without `route`.
    router.post("/<id>/returns", buildOrderReturnsHandler(std::move(deps.orderReturns)));
    router.post("/<id>/fire", route(&fireOrder));
    return router;
}

}  // namespace kelmor
