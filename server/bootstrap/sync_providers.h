// The cloud synchronisation in the container: the outbox pusher over the cloud client, the
// drainer that empties the outbox through it, and the reconciliation sweeper with its timers.
#pragma once

#include "api_client/src/interceptors/retry_interceptor.h"
#include "core/utils/clock.h"
#include "core/utils/timer_source.h"
#include "server/bootstrap/service_container.h"
#include "server/core/ports/cloud_ws_state.h"
#include "server/core/ports/outbox_drainer_state.h"
#include "server/core/ports/reconciliation_sweeper.h"
#include "server/sync/outbox_push_context_reader.h"
#include "server/sync/outbox_route.h"

#include <QMetaObject>

#include <chrono>
#include <functional>
#include <optional>

class QObject;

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

    // ---- the push side: the drainer, the reconnect service, the connectivity probe and the
    // branch's housekeeping take `timers` and `clock` above; the outbox's due times compare
    // against that clock. A test that compresses hours also gives the cloud client a retry
    // policy without waits, since its waits run on real time.
    std::chrono::seconds tableOccupancyInterval{20};
    std::chrono::seconds tableMaintenanceInterval{600};
    std::optional<RetryPolicy> cloudRetry;  // none: the client's own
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

// ---- the pull side: bootstrap pull, delta pull and the operator's pull ----

class BootstrapPullController;
class BootstrapPullService;
class DeltaPullScheduler;
class PullInFlight;
struct DeltaPullState;

// The delta pull's own times; tests replace them through the container. The interval itself
// is the configuration's.
struct DeltaPullTiming {
    std::chrono::milliseconds probeTimeout{4000};
    std::chrono::seconds recipeRefreshInterval{300};
};
const ServiceDef<DeltaPullTiming>& deltaPullTimingProvider();
// The one in-flight flag of the delta tick and the operator's pull; for the container's life.
const ServiceDef<PullInFlight>& pullInFlightProvider();
// The bootstrap pull of the configured branch; rebuilt with the configuration, the database or
// the cloud client. Disposing it stops a pull under way from writing anything more.
const ServiceDef<BootstrapPullService>& bootstrapPullServiceProvider();
// The delta pull, started on its build at the configuration's interval; rebuilt with the
// configuration, the cloud client or the pull service, and stopped when disposed.
const ServiceDef<DeltaPullScheduler>& deltaPullSchedulerProvider();
// The scheduler's state now and every later one; built with the scheduler.
class DeltaPullStates {
public:
    explicit DeltaPullStates(std::shared_ptr<DeltaPullScheduler> scheduler);
    DeltaPullState current() const;
    // Calls `listener` with the current state at once, then with every later state for as long
    // as `context` lives.
    void subscribe(const QObject* context, std::function<void(const DeltaPullState&)> listener);

private:
    std::shared_ptr<DeltaPullScheduler> scheduler_;
};
const ServiceDef<DeltaPullStates>& deltaPullStateProvider();
// The operator's pull; kept for the container's life.
const ServiceDef<BootstrapPullController>& bootstrapPullControllerProvider();
// Re-reads the signed-in profile (the names printed on receipts), the cached branch list and
// the receipt logo after a pull; started without waiting, never fails.
void refreshReceiptIdentityAfterPull(ServiceContainer& container);
// For a branch wipe: the action that stops the bootstrap pull built now from writing anything
// more (thread-safe; nothing when none is built).
std::function<void()> bootstrapPullWipeNotice(ServiceContainer& container);
// The step "stop delta pull" of the shutdown: every later tick returns at once and the timer
// stops.
void stopDeltaPull(ServiceContainer& container);

// ---- the push side's wiring: the drainer's state stream, the reconnect service and the branch's
// housekeeping passes ----

class OutboxReconnectService;
class EventBus;
class ProfileCache;
namespace db {
class AppDatabase;
}

// The drainer's states: the last one first, then each one it publishes until it is stopped.
class OutboxDrainerStateStream {
public:
    explicit OutboxDrainerStateStream(std::shared_ptr<OutboxDrainer> drainer);
    OutboxDrainerState current() const;
    // Calls the listener with the current state at once, then with every later one, while the
    // context lives and the drainer runs.
    QMetaObject::Connection listen(const QObject* context,
                                   std::function<void(const OutboxDrainerState&)> listener) const;

private:
    std::shared_ptr<OutboxDrainer> drainer_;
};
// The fallbacks of one push (OutboxPushContextReader) over the container's database and
// sign-in.
QCoro::Task<OutboxPushContext> outboxPushContext(ServiceContainer& container,
                                                 db::OutboxEntryRow entry);
// Rebuilt with the drainer; never builds one by itself beyond its own build.
const ServiceDef<OutboxDrainerStateStream>& outboxDrainerStateProvider();
// Started on its build; rebuilt with the database, the connectivity service, the drainer, the
// sweeper or the event bus, and stopped when disposed.
const ServiceDef<OutboxReconnectService>& outboxReconnectServiceProvider();

// The branch's housekeeping, run once at each drainer build and then on the drainer's two
// timers. Neither lets an error out: each step logs its failure and the next one still runs.
// Frees tables marked occupied that no live order holds (after a grace), re-links and occupies.
QCoro::Task<void> runTableOccupancyReconcile(std::shared_ptr<db::AppDatabase> database,
                                             std::shared_ptr<EventBus> bus, const Clock& clock);
// Reports idle cashier sessions, completes paid open orders and cancels abandoned drafts.
QCoro::Task<void> runTableMaintenance(std::shared_ptr<db::AppDatabase> database,
                                      std::shared_ptr<EventBus> bus,
                                      std::shared_ptr<ProfileCache> profiles, const Clock& clock);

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
