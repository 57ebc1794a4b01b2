// What the faces and the features use of the reconciliation sweeper, which compares the
// branch's orders, payments and debts with the cloud's and re-sends or pulls what differs. The
// cloud synchronisation's sweeper implements it; the sync health route reads its last figures
// and a session close runs one pass of each kind.
#pragma once

#include "core/utils/date_time.h"

#include <QCoroTask>

#include <cstdint>
#include <optional>

namespace kelmor {

// Counts of one reconciliation pass; all 0 before a pass has run.
struct ReconciliationResult {
    std::int64_t ordersEnqueued = 0;
    std::int64_t paymentsEnqueued = 0;
    std::int64_t pulled = 0;  // cloud-only orders taken in
    std::int64_t paymentsPulled = 0;
    std::int64_t cloudOnlyDetected = 0;
    std::int64_t resurrected = 0;  // dead letters revived
    std::int64_t debtsEnqueued = 0;
    std::int64_t debtsResurrected = 0;
    std::int64_t debtsPulled = 0;
};

class ReconciliationSweeper {
public:
    virtual ~ReconciliationSweeper() = default;
    // The end of the last incremental or deep pass; none before the first.
    virtual std::optional<DateTime> lastRunAt() const = 0;
    virtual ReconciliationResult lastIncrementalResult() const = 0;
    virtual ReconciliationResult lastDeepResult() const = 0;

    // One incremental pass against the cloud's manifest; a pass already running makes it
    // return at once with an empty result.
    virtual QCoro::Task<ReconciliationResult> sweepOnce() = 0;
    // One deep pass over the last 72 hours.
    virtual QCoro::Task<ReconciliationResult> deepSweepOnce() = 0;
};

}  // namespace kelmor
