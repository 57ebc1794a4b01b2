#include "local_db/src/dao/order_locks_dao.h"

#include "local_db/src/dao/state_error.h"
#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

namespace {

// A wall clock set back (a time-server correction) would otherwise leave every lease taken
// before it live for as long as the clock went back: a lease is live only while no more time
// remains of it than it was granted for, that is while its last heartbeat does not lie ahead
// of the current time. A step of a second or two, which rounding to whole seconds cannot tell
// from none, keeps the lease.
constexpr std::int64_t kClockStepSlackSeconds = 2;

DateTime latestLiveHeartbeat(const DateTime& now) {
    return now.addSeconds(kClockStepSlackSeconds);
}

// Stored times are whole seconds, so liveness is decided on whole seconds too: a lease whose
// expiry is the current second has ended.
bool isLive(const OrderLockRow& lock, const DateTime& now) {
    return lock.expiresAt.epochSeconds() > now.epochSeconds() &&
           lock.lastHeartbeatAt.epochSeconds() <= latestLiveHeartbeat(now).epochSeconds();
}

}  // namespace

OrderLockRow OrderLocksDao::acquire(Db& db, std::string_view orderId, std::string_view deviceId,
                                    const std::optional<std::string>& employeeId, bool force,
                                    std::chrono::seconds ttl) const {
    const DateTime now = clock_->now();
    return db.transaction([&](Db& c) {
        DateTime acquiredAt = now;
        if (const std::optional<OrderLockRow> stored = OrderLocksTable::findByKey(c, orderId);
            stored && isLive(*stored, now)) {
            const bool sameHolder = stored->deviceId == deviceId;
            if (!sameHolder && !force) {
                throw LockConflict(std::string(orderId), stored->deviceId, stored->employeeId,
                                   stored->expiresAt);
            }
            if (sameHolder) acquiredAt = stored->acquiredAt;
        }
        OrderLocksTable::insertOrReplace(c, OrderLocksCompanion::insert({
                                                .orderId = orderId,
                                                .deviceId = deviceId,
                                                .employeeId = employeeId,
                                                .acquiredAt = acquiredAt,
                                                .expiresAt = now.addSeconds(ttl.count()),
                                                .lastHeartbeatAt = now,
                                            }));
        return *OrderLocksTable::findByKey(c, orderId);
    });
}

void OrderLocksDao::heartbeat(Db& db, std::string_view deviceId, std::string_view orderId,
                              std::chrono::seconds ttl) const {
    const DateTime now = clock_->now();
    OrderLocksCompanion values;
    values.expiresAt = now.addSeconds(ttl.count());
    values.lastHeartbeatAt = now;
    if (OrderLocksTable::update(db, values, "order_id = ? AND device_id = ?", orderId, deviceId) ==
        0) {
        throw StateError("No active lock for " + std::string(orderId) + " held by " +
                         std::string(deviceId));
    }
}

void OrderLocksDao::release(Db& db, std::string_view deviceId, std::string_view orderId) const {
    db.execute("DELETE FROM order_locks WHERE order_id = ?1 AND device_id = ?2", orderId, deviceId);
}

std::optional<OrderLockRow> OrderLocksDao::currentHolder(Db& db, std::string_view orderId) const {
    const DateTime now = clock_->now();
    return OrderLocksTable::selectOne(
        db, "WHERE order_id = ? AND expires_at > ? AND last_heartbeat_at <= ?", orderId, now,
        latestLiveHeartbeat(now));
}

}  // namespace kelmor::db
