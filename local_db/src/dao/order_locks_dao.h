// The edit leases of orders: at most one per order, held by one terminal device while it edits
// the order. A lease is live while its expiry lies after the current whole second and its last
// heartbeat does not lie ahead of it (beyond a slack of two seconds): after the wall clock was
// set back, a lease would otherwise hold for as long as the clock went back. An expired row
// stays until another acquire replaces it or its holder releases it.
#pragma once

#include "core/utils/clock.h"
#include "local_db/src/dao/lock_conflict.h"
#include "local_db/src/tables/order_locks_table.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor::db {

class Db;

class OrderLocksDao {
public:
    // The clock must outlive the object (systemClock() does).
    explicit OrderLocksDao(const Clock& clock = systemClock()) : clock_(&clock) {}

    // Takes or renews the lease for ttl from now, in one transaction, and returns the stored
    // row. The holder renewing its live lease keeps its acquiredAt; a forced take-over or a
    // free (missing or expired) lease starts a new holding. The employee is always replaced by
    // the caller's, null included. A live lease of another device without force: LockConflict,
    // nothing written.
    OrderLockRow acquire(Db& db, std::string_view orderId, std::string_view deviceId,
                         const std::optional<std::string>& employeeId, bool force,
                         std::chrono::seconds ttl) const;
    // Extends the device's lease of the order to now + ttl, even an expired one that nobody
    // replaced. StateError "No active lock for <order> held by <device>" when the device holds
    // no row for the order.
    void heartbeat(Db& db, std::string_view deviceId, std::string_view orderId,
                   std::chrono::seconds ttl) const;
    // Gives the lease back; a device that does not hold it changes nothing.
    void release(Db& db, std::string_view deviceId, std::string_view orderId) const;
    // The live lease of the order, or nothing.
    std::optional<OrderLockRow> currentHolder(Db& db, std::string_view orderId) const;

private:
    const Clock* clock_;
};

}  // namespace kelmor::db
