// What a wipe of the local data would lose now: entries the cloud has not received, entries it
// refused for good, open orders and open cashier sessions. Clearing the local data and the full
// logout refuse while anything is counted, unless the operator forces them.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor {

struct Order;
namespace db {
class AppDatabase;
class Db;
}  // namespace db

struct LogoutSafetyReport {
    std::int64_t pendingOutbox = 0;  // outbox entries still waiting for the cloud
    std::int64_t deadLetters = 0;    // outbox entries the cloud refused for good
    std::int64_t activeOrders = 0;   // open orders of any device, abandonable drafts left out
    std::int64_t openShifts = 0;     // open cashier sessions

    bool operator==(const LogoutSafetyReport&) const = default;

    bool blocks() const { return pendingOutbox || deadLetters || activeOrders || openShifts; }
    // One line per count above zero, in the order of the fields.
    std::vector<std::string> blockers() const;
};

// Raised when the report blocks an operation; nothing was changed.
class LogoutBlockedException : public std::runtime_error {
public:
    explicit LogoutBlockedException(LogoutSafetyReport report);
    const LogoutSafetyReport& report() const { return report_; }

private:
    LogoutSafetyReport report_;
};

// A draft that nobody started filling: no items and nothing to pay (a total that is not a
// number counts as something to pay).
bool isAbandonableEmptyDraft(const Order& order);

// The counts, on the database worker: call it inside the transaction that acts on them, so
// nothing can change between the count and the act.
LogoutSafetyReport countLogoutBlockers(db::Db& connection);

// The counts as of now, in one hop to the database worker.
QCoro::Task<LogoutSafetyReport> checkLogoutSafety(db::AppDatabase& database);

}  // namespace kelmor
