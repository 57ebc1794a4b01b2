#include "server/rest/routes/order_lock_routes.h"

#include "core/utils/logger.h"
#include "local_db/src/dao/order_locks_dao.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/event_bus.h"
#include "server/features/orders/optional_text.h"
#include "server/features/orders/order_write_exceptions.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"
#include "server/rest/routes/order_write_refusals.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace kelmor {

// Every awaited task below is named before its co_await (GCC 12 and temporaries of a co_await
// expression).

namespace {

const Logger kLog{"orders_routes"};

using Context = std::shared_ptr<const LockRoutesDeps>;

struct LockRequest {
    std::string deviceId;
    std::optional<std::string> employeeId;
    bool force = false;
};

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
    lock.force = force != body.end() && force->is_boolean() && force->get<bool>();
    return lock;
}

OrderedJson leaseJson(const db::OrderLockRow& lease) {
    return OrderedJson{{"orderId", lease.orderId},
                       {"deviceId", lease.deviceId},
                       {"employeeId", orders::textOrNull(lease.employeeId)},
                       {"acquiredAt", lease.acquiredAt.toIsoString()},
                       {"expiresAt", lease.expiresAt.toIsoString()},
                       {"lastHeartbeatAt", lease.lastHeartbeatAt.toIsoString()}};
}

struct Acquired {
    db::OrderLockRow lease;
    std::optional<std::string> previousDeviceId;  // a live lease of another device taken over
};

void announceTakeover(const Context& ctx, const std::string& orderId,
                      const std::string& previousDeviceId, const LockRequest& lock) {
    if (!ctx->eventBus) return;
    // The lease is already taken over: a failure to tell the previous holder is only logged.
    try {
        OrderedJson payload{{"orderId", orderId},
                            {"previousDeviceId", previousDeviceId},
                            {"newDeviceId", lock.deviceId}};
        if (lock.employeeId) payload["newEmployeeId"] = *lock.employeeId;
        ctx->eventBus->emitEvent(WsEventType::orderLockTaken, std::move(payload), std::nullopt,
                                 previousDeviceId);
    } catch (const std::exception& e) {
        kLog.warning("order.lockTaken for order " + orderId + " not sent: " + e.what(), e.what());
    }
}

QCoro::Task<HttpResponse> acquireLock(Context ctx, HttpRequest request) {
    const std::string orderId = request.param("id");
    LockRequest lock = readLockRequest(request);
    lock.force = lock.force && ctx->forceCloseOrders;
    const std::chrono::seconds ttl = ctx->lockTtl;

    // The holder read and the take-over share one transaction, so the event names the lease
    // that was actually replaced.
    const std::shared_ptr<AnswerInWrite> answer = request.answerInWrite;
    auto take = [orderId, lock, ttl, answer](db::Db& c) {
        const db::OrderLocksDao locks;
        Acquired acquired;
        if (lock.force) {
            if (std::optional<db::OrderLockRow> holder = locks.currentHolder(c, orderId);
                holder && holder->deviceId != lock.deviceId) {
                acquired.previousDeviceId = holder->deviceId;
            }
        }
        acquired.lease = locks.acquire(c, orderId, lock.deviceId, lock.employeeId, lock.force, ttl);
        // A retry with the request's key gets this lease, stored with it.
        if (answer) storeAnswerInWrite(c, *answer, dumpJson(leaseJson(acquired.lease)));
        return acquired;
    };
    std::optional<Acquired> acquired;
    std::optional<db::LockConflict> conflict;
    try {
        auto taking = ctx->database->transaction(std::move(take));
        acquired = co_await std::move(taking);
    } catch (const db::LockConflict& e) {
        conflict = e;
    }
    if (conflict) {
        const OrderLockHeldByOther held(conflict->heldBy(), conflict->employee(),
                                        conflict->expires());
        auto naming = lockHolderName(ctx->database, conflict->employee());
        const std::optional<std::string> name = co_await std::move(naming);
        throw held.toApiException(orderId, name);
    }
    if (acquired->previousDeviceId)
        announceTakeover(ctx, orderId, *acquired->previousDeviceId, lock);
    if (answer && answer->stored)
        co_return HttpResponse::text(answer->status, answer->body, "application/json");
    co_return jsonOk(leaseJson(acquired->lease));
}

QCoro::Task<HttpResponse> heartbeat(Context ctx, HttpRequest request) {
    const std::string orderId = request.param("id");
    const LockRequest lock = readLockRequest(request);
    const std::chrono::seconds ttl = ctx->lockTtl;
    auto beat = [orderId, deviceId = lock.deviceId, ttl](db::Db& c) {
        const db::OrderLocksDao locks;
        locks.heartbeat(c, deviceId, orderId, ttl);
        return locks.currentHolder(c, orderId);
    };
    std::optional<db::OrderLockRow> lease;
    bool held = true;
    try {
        auto beating = ctx->database->transaction(std::move(beat));
        lease = co_await std::move(beating);
    } catch (const db::StateError&) {
        held = false;
    }
    if (!held) {
        throw ApiException::notFound("No active lock for order " + orderId + " held by " +
                                     lock.deviceId);
    }
    if (!lease) throw ApiException::notFound("Lock for " + orderId + " expired");
    co_return jsonOk(leaseJson(*lease));
}

QCoro::Task<HttpResponse> releaseLock(Context ctx, HttpRequest request) {
    const std::string orderId = request.param("id");
    const std::string deviceId = request.header("x-device-id").value_or("");
    if (deviceId.empty()) throw ApiException::badRequest("X-Device-Id header required");
    auto give = [orderId, deviceId](db::Db& c) {
        db::OrderLocksDao{}.release(c, deviceId, orderId);
    };
    auto giving = ctx->database->run(std::move(give));
    co_await std::move(giving);
    HttpResponse released;
    released.status = 204;
    co_return released;
}

}  // namespace

Router buildLocksRouter(LockRoutesDeps deps) {
    const Context ctx = std::make_shared<const LockRoutesDeps>(std::move(deps));
    Router router;
    router.post("/<id>/lock", [ctx](HttpRequest r) { return acquireLock(ctx, std::move(r)); });
    router.post("/<id>/lock/heartbeat",
                [ctx](HttpRequest r) { return heartbeat(ctx, std::move(r)); });
    router.del("/<id>/lock", [ctx](HttpRequest r) { return releaseLock(ctx, std::move(r)); });
    return router;
}

}  // namespace kelmor
