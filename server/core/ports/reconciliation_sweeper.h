// What the faces and the features use of the reconciliation sweeper, which compares the
// branch's orders, payments, cash movements and debts with the cloud's and re-sends or pulls
// what differs. The cloud synchronisation's ReconciliationSweeper implements it; the sync health
// route reads its last figures and a session close runs one pass of each kind.
#pragma once

#include "core/utils/date_time.h"

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kelmor {

// Counts of one reconciliation pass; all 0 before a pass has run.
struct ReconciliationResult {
    std::int64_t ordersEnqueued = 0;     // orders sent again as "order"/"create"
    std::int64_t paymentsEnqueued = 0;   // payments sent again
    std::int64_t ordersPulled = 0;       // cloud-only orders taken in
    std::int64_t paymentsPulled = 0;     // payments of those orders taken in
    std::int64_t confirmed = 0;          // records the cloud's manifest lists
    std::int64_t cloudOnlyDetected = 0;  // cloud-only orders whose pull failed
    std::int64_t resurrected = 0;        // dead letters of orders and payments revived
    std::int64_t debtsEnqueued = 0;
    std::int64_t debtsResurrected = 0;
    std::int64_t debtsPulled = 0;  // debt ledger rows the cloud's ledger added or removed
    std::int64_t cashMovementsEnqueued = 0;
    std::int64_t cashMovementsResurrected = 0;

    bool operator==(const ReconciliationResult&) const = default;
};

class ReconciliationPasses {
public:
    virtual ~ReconciliationPasses() = default;
    // The end of the last incremental or deep pass; none before the first.
    virtual std::optional<DateTime> lastRunAt() const = 0;
    virtual ReconciliationResult lastResult() const = 0;
    virtual ReconciliationResult lastDeepResult() const = 0;

    // One incremental pass against the cloud's manifest; a pass of either kind already running
    // makes it return at once with the zero result. Never raises.
    virtual QCoro::Task<ReconciliationResult> sweepOnce() = 0;
    // One deep pass over the whole manifest and at least the last 72 hours.
    virtual QCoro::Task<ReconciliationResult> deepSweepOnce() = 0;
};

// The sweeper of the moment: it exists only while a branch is selected and is rebuilt with the
// configuration, so holders ask at each use instead of keeping one. Null: none.
using ReconciliationPassesReader = std::function<std::shared_ptr<ReconciliationPasses>()>;

}  // namespace kelmor
