// The cloud synchronisation in the container: the outbox pusher over the cloud client, the
// drainer that empties the outbox through it, and the reconciliation sweeper with its timers.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/timer_source.h"
#include "server/bootstrap/service_container.h"
#include "server/core/ports/outbox_drainer_state.h"
#include "server/core/ports/reconciliation_sweeper.h"

#include <chrono>
#include <functional>

class QObject;

namespace kelmor {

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

}  // namespace kelmor
