/*
 * Turns the kitchen monitors' HTTP requests into calls on the board and the kitchen service, and
 * their results into JSON answers. A handler first checks what it needs from the query, headers or
 * body and throws ApiException on bad input, so a refused request reaches neither of them. Item
 * status, bump and recall run inside answeringOrderRefusals and pass on the idempotency key; reads
 * and acknowledgements are awaited directly. Bulk status is a loop over the single-order recall
 * that gathers refusals instead of stopping at one. The handlers share one read-only set of
 * dependencies and keep nothing between requests.
 */
#include "server/rest/routes/kds_routes.h"

#include "core/rules/kitchen_item_status.h"
#include "core/utils/text.h"
#include "server/features/kitchen/kds_board.h"
#include "server/features/kitchen/kds_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/http_headers.h"
#include "server/rest/refusal_answers.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <utility>

namespace kelmor {

namespace {

using KdsDepsPtr = std::shared_ptr<const KdsRoutesDeps>;

// Counted before duplicates are dropped, so 201 copies of one id are refused too. The refusal text
// in bulkStatus spells the number out, so the two must change together.
constexpr std::size_t kMaxBulkOrders = 200;

// The selected groups of the request's "groupId"; 400 when it names none.
kds::GroupSet requireGroupIds(const HttpRequest& request) {
    const std::vector<std::string> ids = kds::parseGroupIds(request.queryParam("groupId"));
    if (ids.empty()) {
        throw ApiException::badRequest(
            "groupId majburiy — KDS monitor kamida bitta guruh tanlashi kerak");
    }
    return kds::GroupSet(ids.begin(), ids.end());
}

// Absent or not an integer: the default; 0 or less: 1; otherwise at most `max`.
std::int64_t clampParam(const std::optional<std::string>& text, std::int64_t fallback,
                        std::int64_t max) {
    if (!text || text->empty()) return fallback;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    // from_chars takes no leading blank or "+", and a number too large for 64 bits sets ec, so all
    // of these give the fallback. The ptr check refuses trailing text: "15m" stops at "m" and is
    // not read as 15.
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc{} || ptr != end) return fallback;
    if (value <= 0) return 1;
    return std::min(value, max);
}

// ---- reads ----

QCoro::Task<HttpResponse> board(KdsDepsPtr ctx, HttpRequest request) {
    // The groups are passed in two forms: the list as parseGroupIds returned it, and the set. Only
    // requireGroupIds refuses an empty choice, so it has to run before the board is read.
    KdsBoardAsk ask;
    ask.listedGroupIds = kds::parseGroupIds(request.queryParam("groupId"));
    ask.selected = requireGroupIds(request);
    // Two ceilings apply: the fixed widest window, then the configured age, itself raised to at
    // least 1. The outer min also bounds the default: with kdsActiveMaxAgeHours at 6, a request
    // without the parameter gets min(12, 6) = 6 hours.
    ask.maxAgeHours = std::min<std::int64_t>(
        clampParam(request.queryParam("maxAgeHours"), 12, kds::kWidestWindowHours),
        std::max(1, ctx->kdsActiveMaxAgeHours));
    ask.stopTtlMinutes = clampParam(request.queryParam("stopTtlMinutes"), 15, 240);
    ask.deviceId = requireDeviceId(request);
    auto reading = ctx->board->read(std::move(ask));
    // The board hands back finished text, so it goes out through jsonRawOk and not, like the other
    // answers here, through jsonOk.
    std::string body = co_await std::move(reading);
    co_return jsonRawOk(std::move(body));
}

QCoro::Task<HttpResponse> groups(KdsDepsPtr ctx, HttpRequest) {
    auto listing = ctx->kitchen->groups();
    const OrderedJson answer = co_await std::move(listing);
    co_return jsonOk(answer);
}

QCoro::Task<HttpResponse> productCard(KdsDepsPtr ctx, HttpRequest request) {
    auto reading = ctx->kitchen->productCard(request.param("productId"));
    const OrderedJson answer = co_await std::move(reading);
    co_return jsonOk(answer);
}

// ---- acknowledgements ----

QCoro::Task<HttpResponse> ackStop(KdsDepsPtr ctx, HttpRequest request) {
    const std::string id = request.param("id");
    std::optional<std::string> deviceId;
    // The device is optional here, while the board demands one: a missing header and one of blanks
    // both leave deviceId empty.
    if (std::string device = trimAscii(request.header("x-device-id").value_or("")); !device.empty())
        deviceId = std::move(device);
    auto acking = ctx->kitchen->acknowledgeStop(id, std::move(deviceId));
    const DateTime acknowledged = co_await std::move(acking);
    co_return jsonOk(
        OrderedJson{{"orderId", id}, {"acknowledgedAt", acknowledged.toUtc().toIsoString()}});
}

// Reads no device header, unlike ackStop, and takes both ids of the answer from the service's
// record, since the path names only the cancellation.
QCoro::Task<HttpResponse> ackCancellation(KdsDepsPtr ctx, HttpRequest request) {
    auto acking = ctx->kitchen->acknowledgeCancellation(request.param("id"));
    const AcknowledgedCancellation acked = co_await std::move(acking);
    co_return jsonOk(OrderedJson{{"id", acked.id},
                                 {"orderId", acked.orderId},
                                 {"acknowledgedAt", acked.acknowledgedAt.toUtc().toIsoString()}});
}

// ---- actions ----

QCoro::Task<HttpResponse> itemStatus(KdsDepsPtr ctx, HttpRequest request) {
    const std::string orderId = request.param("orderId");
    const OrderedJson body = readJsonBody(request);
    const auto statusValue = body.find("status");
    if (statusValue == body.end() || !statusValue->is_string())
        throw ApiException::badRequest("status field is required");
    // Trimmed and upper-cased before the comparison, so " cooking " is accepted and the service
    // receives "COOKING".
    std::string status = asciiUpper(trimAscii(statusValue->get<std::string>()));
    if (status != kitchen_status::pending && status != kitchen_status::cooking &&
        status != kitchen_status::ready) {
        throw ApiException::badRequest("status faqat quyidagilardan biri: PENDING, COOKING, READY");
    }
    std::optional<std::int64_t> units;
    if (const auto it = body.find("quantity"); it != body.end() && !it->is_null()) {
        // The JSON library keeps signed, unsigned and floating numbers apart. 3 passes; 0 and -1
        // fail the lower bound; 2.0 is a float and is refused. An unsigned value above INT64_MAX
        // is refused as well, because the conversion below would turn it negative. An absent or
        // null quantity leaves units empty.
        const bool positive = (it->is_number_unsigned() && it->get<std::uint64_t>() >= 1) ||
                              (it->is_number_integer() && it->get<std::int64_t>() >= 1);
        if (!positive || (it->is_number_unsigned() &&
                          it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
            throw ApiException::badRequest("quantity musbat butun son bo'lishi kerak");
        units = it->get<std::int64_t>();
    }
    auto changing = answeringOrderRefusals(
        orderId, ctx->kitchen->itemStatus(orderId, request.param("itemId"), std::move(status),
                                          units, request.header("idempotency-key")));
    const OrderedJson answer = co_await std::move(changing);
    co_return jsonOk(answer);
}

// Takes everything from the path, query and header and reads no body. The groups are required, so
// a monitor cannot bump an order without saying which groups it acts for.
QCoro::Task<HttpResponse> bump(KdsDepsPtr ctx, HttpRequest request) {
    kds::GroupSet selected = requireGroupIds(request);
    const std::string orderId = request.param("id");
    auto bumping =
        answeringOrderRefusals(orderId, ctx->kitchen->bump(orderId, std::move(selected),
                                                           request.header("idempotency-key")));
    const OrderedJson answer = co_await std::move(bumping);
    co_return jsonOk(answer);
}

// The single-order form takes targetStatus from the query and passes it on even when absent;
// bulkStatus takes it from the body and insists on it.
QCoro::Task<HttpResponse> recall(KdsDepsPtr ctx, HttpRequest request) {
    kds::GroupSet selected = requireGroupIds(request);
    const std::string orderId = request.param("id");
    auto recalling =
        answeringOrderRefusals(orderId, ctx->kitchen->recall(orderId, std::move(selected),
                                                             request.queryParam("targetStatus"),
                                                             request.header("idempotency-key")));
    const OrderedJson answer = co_await std::move(recalling);
    co_return jsonOk(answer);
}

// Checks the whole batch before touching any order, then recalls the orders one after another,
// each awaited before the next starts. Bad groups, ids or target fail the request as a whole; an
// ApiException from one recall becomes that order's entry and the loop goes on. Any other
// exception ends the request.
QCoro::Task<HttpResponse> bulkStatus(KdsDepsPtr ctx, HttpRequest request) {
    const kds::GroupSet selected = requireGroupIds(request);
    const OrderedJson body = readJsonBody(request);
    const auto idsValue = body.find("orderIds");
    if (idsValue == body.end() || !idsValue->is_array() || idsValue->empty())
        throw ApiException::badRequest("orderIds bo'sh bo'lmagan ro'yxat bo'lishi kerak");
    if (idsValue->size() > kMaxBulkOrders) {
        throw ApiException::badRequest(
            "Bir so'rovda 200 tadan ortiq buyurtma bo'lishi mumkin emas");
    }
    std::vector<std::string> ids;
    for (const OrderedJson& element : *idsValue) {
        // An id that is not a string is taken as its JSON text, so 42 and "42" are the same order
        // and are recalled once. The first appearance fixes the place in the results.
        std::string id = element.is_string() ? element.get<std::string>() : element.dump();
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    const auto targetValue = body.find("targetStatus");
    // Absent, null and blank count as missing; a number or another type gets the recall's own
    // refusal text instead.
    if (targetValue == body.end() || targetValue->is_null() ||
        (targetValue->is_string() && trimAscii(targetValue->get<std::string>()).empty()))
        throw ApiException::badRequest("targetStatus majburiy");
    if (!targetValue->is_string()) throw ApiException::badRequest(recallTargetRefusal());
    const std::string targetText = targetValue->get<std::string>();
    // The parsed value is dropped and the text itself goes to recall. A target refused here fails
    // the request before the first order changes, not once per order inside the loop.
    parseRecallTarget(targetText);

    // Each order's change is its own write towards the cloud, so each needs its own key: one
    // key for the whole batch would let the cloud keep only the first order's change.
    const std::optional<std::string> requestKey = request.header("idempotency-key");
    OrderedJson results = OrderedJson::array();
    for (const std::string& id : ids) {
        std::optional<std::string> key;
        // With the key "abc", order 17 is sent as "abc:17". A repeated request with the same
        // header yields the same key for each order, whatever the order of the list. Without the
        // header no key is made up.
        if (requestKey) key = *requestKey + ":" + id;
        std::optional<ApiException> refusal;
        OrderedJson wire;
        try {
            auto recalling =
                answeringOrderRefusals(id, ctx->kitchen->recall(id, selected, targetText, key));
            wire = co_await std::move(recalling);
        } catch (const ApiException& e) {
            // Copied because the caught exception ends with the handler, while the entry is built
            // after it.
            refusal = e;
        }
        if (refusal) {
            results.push_back(OrderedJson{{"orderId", id},
                                          {"ok", false},
                                          {"statusCode", refusal->status()},
                                          {"error", refusal->detail()}});
        } else {
            results.push_back(
                OrderedJson{{"orderId", id}, {"ok", true}, {"order", std::move(wire)}});
        }
    }
    // The answer is a success even when every order was refused, so a client has to read "ok" in
    // each entry.
    co_return jsonOk(OrderedJson{{"results", std::move(results)}});
}

}  // namespace

Router buildKdsRouter(KdsRoutesDeps deps) {
    const KdsDepsPtr c = std::make_shared<const KdsRoutesDeps>(std::move(deps));
    // Binds the dependencies to a plain handler function. Each resulting Handler holds its own
    // share of them, so they live as long as any route does.
    auto route = [c](QCoro::Task<HttpResponse> (*handler)(KdsDepsPtr, HttpRequest)) -> Handler {
        // Handlers must take both arguments by value: a coroutine keeps its parameters in its own
        // frame, whereas references to this lambda's request would dangle once it returns at the
        // first suspension.
        return [c, handler](HttpRequest request) { return handler(c, std::move(request)); };
    };

    Router router;
    router.get("/orders", route(&board));
    router.patch("/cancellations/<id>/ack", route(&ackCancellation));
    router.patch("/orders/<id>/ack-stop", route(&ackStop));
    router.get("/groups", route(&groups));
    router.get("/products/<productId>", route(&productCard));
    // Before "/orders/<id>/…": "bulk-status" is no order id.
    router.patch("/orders/bulk-status", route(&bulkStatus));
    router.patch("/orders/<id>/bump", route(&bump));
    router.patch("/orders/<id>/recall", route(&recall));
    router.patch("/orders/<orderId>/items/<itemId>/status", route(&itemStatus));
    return router;
}

}  // namespace kelmor
