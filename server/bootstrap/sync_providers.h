// The cloud synchronisation in the container: the outbox pusher over the cloud client, the
// drainer that empties the outbox through it, and the reconciliation sweeper with its timers.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/timer_source.h"
#include "server/bootstrap/service_container.h"
#include "server/core/ports/cloud_ws_state.h"
#include "server/core/ports/outbox_drainer_state.h"
#include "server/core/ports/reconciliation_sweeper.h"

#include <chrono>
#include <optional>

namespace kelmor {

class AggregatorOrderPoller;
class CloudWsClient;
class CloudWsStateFeed;
class DualPathReceiver;
class OutboxDrainer;
class OutboxPusher;
class ReconciliationSweeper;

// The timers and the clock of reconciliation; tests replace them through the container.
struct ReconciliationTiming {
    const TimerSource* timers = &qtTimers();
    const Clock* clock = &systemClock();
    std::chrono::seconds sweepInterval{300};
    std::chrono::seconds deepInterval{1800};
    std::chrono::seconds inboundStatusInterval{20};
    std::chrono::seconds sessionInboundInterval{30};
};
const ServiceDef<ReconciliationTiming>& reconciliationTimingProvider();

// Over the cloud client; each push takes as fallbacks the open shift of the moment (the entry's
// device's first) and the signed-in user. Rebuilt with the cloud client.
const ServiceDef<OutboxPusher>& outboxPusherProvider();
// Started on its build; rebuilt with the database, the configuration (its interval) or the
// pusher, and stopped when disposed. It pushes only while the server holds a cloud session.
const ServiceDef<OutboxDrainer>& outboxDrainerProvider();
// The built drainer's last state, zeros while none is built; never builds it.
OutboxDrainerState currentOutboxDrainerState(ServiceContainer& container);

// The sweeper of the selected branch, started on its build with the inbound status timer and
// the session mirror timer beside it; yields none (no sweeper, no timer) while no branch is
// selected. Rebuilt with the configuration, the cloud client or the database; disposing it stops
// its timers and any pass under way.
const ServiceDef<ReconciliationSweeper>& reconciliationSweeperProvider();
// The built sweeper of the moment, none while there is none; never builds it.
std::shared_ptr<ReconciliationPasses> currentReconciliationSweeper(ServiceContainer& container);

// ---- Writes that come from the cloud: the cloud WebSocket, the dual-path receiver and the
// aggregator order intake ----

// The intervals of the cloud intake; tests replace them through the container.
struct CloudIntakeTiming {
    std::chrono::milliseconds aggregatorInterval{15'000};
    std::chrono::milliseconds aggregatorProbeTimeout{4'000};
    std::chrono::milliseconds wsMinBackoff{1'000};
    std::chrono::milliseconds wsMaxBackoff{60'000};
};
const ServiceDef<CloudIntakeTiming>& cloudIntakeTimingProvider();

// Started on its build; none while no cloud WebSocket address is configured. Rebuilt with the
// configuration; disposing it stops it for good.
const ServiceDef<CloudWsClient>& cloudWsClientProvider();
// The client's current state and every later one; a lone `disconnected` while there is none.
const ServiceDef<CloudWsStateFeed>& cloudWsStateProvider();
// The built client's status, none while there is none; never builds it.
std::optional<CloudWsStatus> currentCloudWsStatus(ServiceContainer& container);
// Started on its build, whether or not a cloud WebSocket exists; rebuilt with the configuration
// (its device id) or the database.
const ServiceDef<DualPathReceiver>& dualPathReceiverProvider();
// Started on its build; none while no branch is selected. Rebuilt with the configuration, the
// cloud client, the database or the bus; disposing it stops it.
const ServiceDef<AggregatorOrderPoller>& aggregatorOrderPollerProvider();

}  // namespace kelmor
