// GET "/health" under "/api/v1/pos/sync": how the branch's cloud synchronisation is doing:
// the outbox backlog, what was given up and why, the money entries that are overdue, the
// figures of the last reconciliation passes and the cashier sessions taken over from the cloud.
// Read-only; every answer is read afresh.
#pragma once

#include "core/utils/clock.h"
#include "server/core/ports/outbox_drainer_state.h"
#include "server/core/ports/reconciliation_sweeper.h"
#include "server/rest/router.h"

#include <functional>
#include <memory>

namespace kelmor {

namespace db {
class AppDatabase;
}

struct SyncHealthSources {
    std::shared_ptr<db::AppDatabase> database;
    // The drainer's state after its last tick; empty while there is no drainer (zeros).
    std::function<OutboxDrainerState()> outboxDrainerState;
    // The sweeper of the moment, asked at each request; none (or null) while no branch is
    // selected: every reconciliation figure is 0.
    ReconciliationPassesReader reconciliationSweeper;
    // The clock the outbox is drained on: overdue money entries age on it. It must outlive
    // the router.
    const Clock* clock = &systemClock();
};

// Paths relative to the mount point "/api/v1/pos/sync".
Router buildSyncHealthRouter(SyncHealthSources sources);

}  // namespace kelmor
