/*
 * Translates three HTTP calls on an order's lease into calls of ctx->locks, and answers with the
 * lease as JSON or, after a release, with an empty 204. Taking and beating share one parser, which
 * accepts the device id from the body or a header; releasing reads the header alone. Refusals of
 * the service are not caught here, so they leave the handlers as thrown. The handlers share one
 * const LockRoutesDeps, kept alive by the pointer each coroutine holds.
 */
#include "server/rest/routes/order_lock_routes.h"

#include "server/core/services/idempotency_store.h"
#include "server/features/orders/optional_text.h"
#include "server/features/orders/order_lock_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

using LockDepsPtr = std::shared_ptr<const LockRoutesDeps>;

struct LockRequest {
    std::string deviceId;
    std::optional<std::string> employeeId;
    bool force = false;
};

// A blank id in the body counts as absent: a body id of spaces with the header "T1" gives "T1".
// With neither the request is refused, so callers can rely on a deviceId that is not empty.
LockRequest readLockRequest(const HttpRequest& request) {
    const OrderedJson body = readJsonBody(request);
    LockRequest lock;
    std::optional<std::string> fromBody = bodyText(body, "deviceId");
    if (fromBody && !trimAscii(*fromBody).empty()) {
        lock.deviceId = *fromBody;
    } else {
        lock.deviceId = request.header("x-device-id").value_or("");
    }
    if (lock.deviceId.empty())
        throw ApiException::badRequest("deviceId required (body or X-Device-Id header)");
    lock.employeeId = bodyText(body, "employeeId");
    const auto force = body.find("force");
    // Just a JSON true forces; the text "true" or the number 1 counts as false. The end check
    // comes first because a missing key leaves nothing to dereference.
    lock.force = force != body.end() && force->is_boolean() && force->get<bool>();
    return lock;
}

OrderedJson leaseJson(const OrderLease& lease) {
    return OrderedJson{{"orderId", lease.orderId},
                       {"deviceId", lease.deviceId},
                       {"employeeId", orders::textOrNull(lease.employeeId)},
                       {"acquiredAt", lease.acquiredAt.toIsoString()},
                       {"expiresAt", lease.expiresAt.toIsoString()},
                       {"lastHeartbeatAt", lease.lastHeartbeatAt.toIsoString()}};
}

QCoro::Task<HttpResponse> acquireLock(LockDepsPtr ctx, HttpRequest request) {
    const LockRequest lock = readLockRequest(request);
    const std::shared_ptr<AnswerInWrite> answer = request.answerInWrite;
    // The client's force is a wish: with forceCloseOrders off it reaches the service as false, and
    // the ask is an ordinary one. The lambda captures nothing and builds its text with leaseJson,
    // as the reply below does, so both forms of the answer agree.
    auto taking = ctx->locks->acquire(
        LockAsk{.orderId = request.param("id"),
                .deviceId = lock.deviceId,
                .employeeId = lock.employeeId,
                .force = lock.force && ctx->forceCloseOrders},
        answer, [](const OrderLease& lease) { return dumpJson(leaseJson(lease)); });
    const OrderLease lease = co_await std::move(taking);
    if (answer && answer->stored)
        co_return HttpResponse::text(answer->status, answer->body, "application/json");
    co_return jsonOk(leaseJson(lease));
}

QCoro::Task<HttpResponse> heartbeat(LockDepsPtr ctx, HttpRequest request) {
    const LockRequest lock = readLockRequest(request);
    auto beating = ctx->locks->heartbeat(request.param("id"), lock.deviceId);
    const OrderLease lease = co_await std::move(beating);
    co_return jsonOk(leaseJson(lease));
}

QCoro::Task<HttpResponse> releaseLock(LockDepsPtr ctx, HttpRequest request) {
    const std::string deviceId = request.header("x-device-id").value_or("");
    if (deviceId.empty()) throw ApiException::badRequest("X-Device-Id header required");
    // The device id goes along with the order id, so the service knows which device is giving the
    // lease back.
    auto giving = ctx->locks->release(request.param("id"), deviceId);
    co_await std::move(giving);
    HttpResponse released;
    released.status = 204;
    co_return released;
}

}  // namespace

Router buildLocksRouter(LockRoutesDeps deps) {
    const LockDepsPtr ctx = std::make_shared<const LockRoutesDeps>(std::move(deps));
    Router router;
    router.post("/<id>/lock", [ctx](HttpRequest r) { return acquireLock(ctx, std::move(r)); });
    router.post("/<id>/lock/heartbeat",
                [ctx](HttpRequest r) { return heartbeat(ctx, std::move(r)); });
    router.del("/<id>/lock", [ctx](HttpRequest r) { return releaseLock(ctx, std::move(r)); });
    return router;
}

}  // namespace kelmor
