/*
 * Takes, extends and releases leases on orders through OrderLocksDao, turning the DAO's errors
 * into the refusals the callers answer with. Acquiring has two stages: a transaction that notes
 * the holder about to be replaced, takes the lease and stores the answer, then, after the commit,
 * an event to the replaced device. The lock lifetime and the clock are fixed at construction and
 * passed to the DAO for acquiring and extending.
 */
#include "server/features/orders/order_lock_service.h"

#include "core/models/user.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/lock_conflict.h"
#include "local_db/src/dao/order_locks_dao.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/refusals.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/event_bus.h"
#include "server/features/orders/order_write_exceptions.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

namespace kelmor {

namespace {

const Logger kOrderLockServiceLog{"orders_routes"};

OrderLease leaseOf(const db::OrderLockRow& row) {
    return OrderLease{.orderId = row.orderId,
                      .deviceId = row.deviceId,
                      .employeeId = row.employeeId,
                      .acquiredAt = row.acquiredAt,
                      .expiresAt = row.expiresAt,
                      .lastHeartbeatAt = row.lastHeartbeatAt};
}

// Carries the transaction's result back to the coroutine, which needs the replaced device for the
// event as well as the lease.
struct Acquired {
    OrderLease lease;
    std::optional<std::string> previousDeviceId;  // a live lease of another device taken over
};

}  // namespace

OrderLockService::OrderLockService(std::shared_ptr<db::AppDatabase> database,
                                   std::shared_ptr<EventBus> bus, std::chrono::seconds lockTtl,
                                   const Clock& clock)
    : database_(std::move(database)), bus_(std::move(bus)), ttl_(lockTtl), clock_(&clock) {}

QCoro::Task<OrderLease>
OrderLockService::acquire(LockAsk ask, std::shared_ptr<AnswerInWrite> answer,
                          std::function<std::string(const OrderLease&)> answerOf) {
    // The request is copied into the lambda, not moved, because the event after the commit still
    // reads it. The lifetime and clock are copied as well, so the lambda does not depend on the
    // service object.
    auto take = [ask, ttl = ttl_, clock = clock_, answer, answerOf](db::Db& c) {
        const db::OrderLocksDao locks(*clock);
        Acquired acquired;
        // The holder has to be read before acquire replaces it. A device that forces its own live
        // lease is not a take-over: previousDeviceId stays none and no event is sent.
        if (ask.force) {
            if (std::optional<db::OrderLockRow> holder = locks.currentHolder(c, ask.orderId);
                holder && holder->deviceId != ask.deviceId) {
                acquired.previousDeviceId = holder->deviceId;
            }
        }
        // The refusal names the current holder, and the employee's name is looked up on the same
        // connection while the transaction is still open.
        try {
            acquired.lease = leaseOf(
                locks.acquire(c, ask.orderId, ask.deviceId, ask.employeeId, ask.force, ttl));
        } catch (const db::LockConflict& e) {
            throw OrderLockHeldByOther(ask.orderId, e.heldBy(), e.employee(),
                                       lockHolderName(c, e.employee()), e.expires());
        }
        // A retry with the request's key gets this lease, stored with it.
        if (answer && answerOf) storeAnswerInWrite(c, *answer, answerOf(acquired.lease));
        return acquired;
    };
    auto taking = database_->transaction(std::move(take));
    Acquired acquired = co_await std::move(taking);
    // Sending waits for the commit, so a take-over that was rolled back is never announced.
    if (acquired.previousDeviceId && bus_) {
        // The lease is already taken over: a failure to tell the previous holder is only logged.
        try {
            OrderedJson payload{{"orderId", ask.orderId},
                                {"previousDeviceId", *acquired.previousDeviceId},
                                {"newDeviceId", ask.deviceId}};
            // The key is left out, not set to null, when the request names no employee.
            if (ask.employeeId) payload["newEmployeeId"] = *ask.employeeId;
            // The last argument addresses the event to the device that lost the lease.
            bus_->emitEvent(WsEventType::orderLockTaken, std::move(payload), std::nullopt,
                            *acquired.previousDeviceId);
        } catch (const std::exception& e) {
            kOrderLockServiceLog.warning(
                "order.lockTaken for order " + ask.orderId + " not sent: " + e.what(), e.what());
        }
    }
    // The explicit move is needed because a member of a local variable, unlike the variable
    // itself, is not moved implicitly on return.
    co_return std::move(acquired.lease);
}

// Not found arises in two ways: the DAO refuses to extend because the device holds no lease, or
// the extended lease is no longer reported when read back.
QCoro::Task<OrderLease> OrderLockService::heartbeat(std::string orderId, std::string deviceId) {
    auto beat = [orderId, deviceId, ttl = ttl_, clock = clock_](db::Db& c) {
        const db::OrderLocksDao locks(*clock);
        try {
            // The DAO takes the device before the order, the reverse of this method's parameters;
            // both are strings, so a swap would compile.
            locks.heartbeat(c, deviceId, orderId, ttl);
        } catch (const db::StateError&) {
            throw RecordNotFound("No active lock for order " + orderId + " held by " + deviceId);
        }
        // Reading the lease back gives the answer its new expiry and heartbeat times.
        return locks.currentHolder(c, orderId);
    };
    auto beating = database_->transaction(std::move(beat));
    const std::optional<db::OrderLockRow> lease = co_await std::move(beating);
    if (!lease) throw RecordNotFound("Lock for " + orderId + " expired");
    co_return leaseOf(*lease);
}

// Nothing is reported to the caller about whether a lease was there to release.
QCoro::Task<void> OrderLockService::release(std::string orderId, std::string deviceId) {
    auto give = [orderId, deviceId](db::Db& c) {
        db::OrderLocksDao{}.release(c, deviceId, orderId);
    };
    auto giving = database_->run(std::move(give));
    co_await std::move(giving);
}

}  // namespace kelmor
