
/*
 * Wires the services that exchange data with the cloud: the outbox drainer and its housekeeping,
 * the reconciliation sweeper, the full and delta pulls, the cloud WebSocket and the aggregator
 * intake. Builders of running services await what they need, construct the object and register a
 * dispose action that stops it. What should force a rebuild, such as the configuration, is mostly
 * watched, while timing and shared flags are merely read. Session checks and push contexts look
 * services up in the container at the moment of use. Without a branch or a WebSocket address some
 * builders yield null, which is a normal value here.
 */
#include "server/bootstrap/sync_providers.h"
#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/aggregator_endpoint.h"
#include "api_client/src/endpoints/debts_endpoint.h"
#include "core/models/shift.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/database/app_database.h"
#include "printing/src/logo/receipt_logo_notifier.h"
#include "server/auth/cloud_auth_service.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/print_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/services/connectivity_service.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/profile_cache.h"
#include "server/features/kitchen/kitchen_fire_service.h"
#include "server/features/orders/order_write_service.h"
#include "server/features/orders/paid_order_closer.h"
#include "server/features/orders/stale_draft_sweeper.h"
#include "server/features/orders/stale_shift_reporter.h"
#include "server/features/orders/table_occupancy_reconciler.h"
#include "server/sync/aggregator_order_poller.h"
#include "server/sync/aggregator_order_writer.h"
#include "server/sync/bootstrap_pull_controller.h"
#include "server/sync/bootstrap_pull_service.h"
#include "server/sync/cloud_ws_client.h"
#include "server/sync/delta_pull_scheduler.h"
#include "server/sync/dual_path_receiver.h"
#include "server/sync/manifest_client.h"
#include "server/sync/outbox_drainer.h"
#include "server/sync/outbox_push_context_reader.h"
#include "server/sync/outbox_pusher.h"
#include "server/sync/outbox_reconciler.h"
#include "server/sync/outbox_reconnect_service.h"
#include "server/sync/reconciliation_sweeper.h"
#include "server/sync/reconciliation_window.h"
#include "server/sync/session_inbound_reconciler.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

const Logger kSyncProvidersLog{"sync_providers"};

// Asked at each use, so that a sign-in resumes what a sign-out stopped.
CloudSessionCheck sessionCheckOf(ServiceContainer* c) {
    return [c]() -> QCoro::Task<bool> {
        // Peek does not build the token store, so until something has built it the answer is
        // false, the same as for a signed-out device. The storage pointer lives in the coroutine's
        // frame and keeps the store alive while the question is pending.
        std::shared_ptr<SecureTokenStorage> storage = c->peek(tokenStorageProvider());
        if (!storage) co_return false;
        QCoro::Task<bool> asking = storage->sessionHeld();
        co_return co_await std::move(asking);
    };
}

// The push context as the sync wing reads it, with the database and the sign-in of the
// moment.
std::shared_ptr<OutboxPushContextReader> pushContextReaderOf(ServiceContainer* c) {
    // An unbuilt auth service, a missing profile and an empty id all give no user, so the reader
    // has one case to handle. The lookup happens at each call: a sign-in after the reader was made
    // is picked up without rebuilding the pusher.
    auto signedInUser = [c]() -> std::optional<std::string> {
        const std::shared_ptr<AuthService> auth = c->peek(authServiceProvider());
        if (!auth) return std::nullopt;
        const std::optional<ProfileDto> profile = auth->profile();
        if (!profile || profile->id.empty()) return std::nullopt;
        return profile->id;
    };
    return std::make_shared<OutboxPushContextReader>([c] { return c->peek(databaseProvider()); },
                                                     std::move(signedInUser));
}

// The timer starts this and drops the task, so an exception left to escape would be seen by no
// one; it is caught and logged here. The sweeper pointer taken by value keeps the sweeper alive
// for the length of the pass.
QCoro::Task<void> runInboundStatus(std::shared_ptr<ReconciliationSweeper> sweeper) {
    try {
        QCoro::Task<InboundStatusResult> pass = sweeper->pullInboundStatusOnce();
        const InboundStatusResult result = co_await std::move(pass);
        // Passes that applied nothing are not logged. With 5 attempted and 3 applied, the line
        // reads 3/5.
        if (result.applied > 0) {
            kSyncProvidersLog.warning("inbound status: " + std::to_string(result.applied) + "/" +
                                      std::to_string(result.attempted) +
                                      " o'tish bulutdan qo'llandi");
        }
    } catch (...) {
        const std::string error = currentExceptionText();
        kSyncProvidersLog.warning("inbound status pass failed: " + error, error);
    }
}

// Counts are logged in the order closed, created, uncounted, and only when at least one is above
// zero: 0, 0 and 2 are logged, 0, 0 and 0 are not. Errors end here, as the session timer drops the
// task too.
QCoro::Task<void> runSessionInbound(std::shared_ptr<SessionInboundReconciler> reconciler) {
    try {
        QCoro::Task<SessionInboundResult> pass = reconciler->run();
        const SessionInboundResult result = co_await std::move(pass);
        if (result.closed > 0 || result.created > 0 || result.uncounted > 0) {
            kSyncProvidersLog.warning("session inbound: " + std::to_string(result.closed) +
                                      " yopildi, " + std::to_string(result.created) +
                                      " yaratildi, " + std::to_string(result.uncounted) +
                                      " sanalmagan");
        }
    } catch (...) {
        const std::string error = currentExceptionText();
        kSyncProvidersLog.warning("session inbound pass failed: " + error, error);
    }
}

// Yields null without an error when no branch is selected. The configuration is watched before
// that check, so selecting a branch and reloading leads to a new build, this time with a sweeper.
// In the null case no client, database or timer is touched.
QCoro::Task<std::shared_ptr<ReconciliationSweeper>> buildSweeper(ServiceScope& scope) {
    std::shared_ptr<ServerConfig> config = co_await scope.watch(serverConfigProvider());
    if (!config->branchId || config->branchId->empty())
        co_return std::shared_ptr<ReconciliationSweeper>();
    std::shared_ptr<CloudClient> client = co_await scope.watch(cloudClientProvider());
    std::shared_ptr<db::AppDatabase> database = co_await scope.watch(databaseProvider());
    std::shared_ptr<ReconciliationTiming> timing =
        co_await scope.read(reconciliationTimingProvider());
    std::shared_ptr<EventBus> bus = co_await scope.read(eventBusProvider());

    const Clock* clock = timing->clock;
    QCoro::Task<std::function<DateTime()>> reading = reconciliationWindowStart(database, clock);
    std::function<DateTime()> windowStart = co_await std::move(reading);

    ReconciliationSweeperDeps deps;
    deps.database = database;
    deps.manifestClient = std::make_shared<CloudManifestClient>(client);
    deps.orderPuller = std::make_shared<CloudOrderPuller>(client, config->deviceId);
    deps.paymentPuller = std::make_shared<CloudPaymentPuller>(client);
    deps.debtLedgerPuller = std::make_shared<CloudDebtLedgerPuller>(
        std::make_shared<DebtsEndpoint>(client, "/api/v1/pos/debts", *clock));
    deps.bus = bus;
    deps.branchId = *config->branchId;
    deps.deviceId = config->deviceId;
    deps.windowProvider = std::move(windowStart);
    deps.interval = timing->sweepInterval;
    deps.deepInterval = timing->deepInterval;
    deps.timers = timing->timers;
    deps.clock = clock;
    deps.sessionHeld = sessionCheckOf(&scope.container());
    auto sweeper = std::make_shared<ReconciliationSweeper>(std::move(deps));
    sweeper->start();

    auto reconciler = std::make_shared<SessionInboundReconciler>(
        database, std::make_shared<CloudSessionPuller>(client), bus, *clock,
        sessionCheckOf(&scope.container()));
    // Each expiry starts a pass without waiting for the last; the passes return at once while
    // one of their kind runs.
    std::weak_ptr<ReconciliationSweeper> weakSweeper = sweeper;
    // The timer holds the sweeper weakly, so the timer alone does not keep it alive; a sweeper
    // gone or disposed makes the expiry do nothing. The handle is shared since the dispose action
    // that captures it is stored in a std::function, which must be copyable.
    std::shared_ptr<TimerHandle> inboundTimer =
        timing->timers->every(timing->inboundStatusInterval, [weakSweeper] {
            if (auto s = weakSweeper.lock(); s && !s->isDisposed()) runInboundStatus(s);
        });
    // The session reconciler is not asked whether it is disposed, as the sweeper is; this flag,
    // shared by the timer and the dispose action, stands in for that. It is looked at when a pass
    // is about to begin and does not cut short one already running.
    auto disposed = std::make_shared<bool>(false);
    std::shared_ptr<TimerHandle> sessionTimer =
        timing->timers->every(timing->sessionInboundInterval, [reconciler, disposed] {
            if (!*disposed) runSessionInbound(reconciler);
        });
    // The flag is set and the timers are dropped before the sweeper is disposed, so no expiry can
    // start a pass on a sweeper being torn down. The lambda is mutable because it resets its
    // captured handles.
    scope.onDispose([sweeper, inboundTimer, sessionTimer, disposed]() mutable {
        *disposed = true;
        inboundTimer.reset();
        sessionTimer.reset();
        sweeper->dispose();
    });
    co_return sweeper;
}

// ---- the drainer's companions: the outbox repair and the branch's housekeeping timers ----

const Logger kPushWiringLog{"sync_providers"};

// The two housekeeping timers of a drainer. An expiry while the previous run of its kind is still
// going is skipped, not queued; once stopped, a run under way ends without starting another step.
class BranchHousekeeping : public std::enable_shared_from_this<BranchHousekeeping> {
public:
    BranchHousekeeping(ServiceContainer* container, std::shared_ptr<db::AppDatabase> database,
                       std::shared_ptr<ReconciliationTiming> timing)
        : container_(container), database_(std::move(database)), timing_(std::move(timing)) {}

    // The object must be owned by a shared_ptr before this is called: the timers take a weak
    // pointer to it, and without an owner that pointer would be empty and each expiry would do
    // nothing.
    void start() {
        std::weak_ptr<BranchHousekeeping> weak = weak_from_this();
        occupancyTimer_ = timing_->timers->every(timing_->tableOccupancyInterval, [weak] {
            if (auto self = weak.lock()) runOccupancy(self);
        });
        maintenanceTimer_ = timing_->timers->every(timing_->tableMaintenanceInterval, [weak] {
            if (auto self = weak.lock()) runMaintenance(self);
        });
    }
    void stop() {
        stopped_ = true;
        occupancyTimer_.reset();
        maintenanceTimer_.reset();
    }

    // Static, with the owner passed by value, so the frame keeps the object, and through it the
    // timing, alive across the awaits even if the drainer is disposed meanwhile. The running flag
    // needs no lock: expiries and resumed awaits share the event-loop thread.
    static QCoro::Task<void> runOccupancy(std::shared_ptr<BranchHousekeeping> self) {
        if (self->stopped_ || self->occupancyRunning_ || !self->databaseOpen()) co_return;
        self->occupancyRunning_ = true;
        QCoro::Task<void> running =
            runTableOccupancyReconcile(self->database_, self->bus(), *self->timing_->clock);
        co_await std::move(running);
        // Reached because the pass catches its own errors. If one escaped, the flag would stay set
        // and each later expiry would be skipped for good.
        self->occupancyRunning_ = false;
    }
    // Has its own flag, so a long maintenance run does not hold back the occupancy pass, and the
    // two can overlap.
    static QCoro::Task<void> runMaintenance(std::shared_ptr<BranchHousekeeping> self) {
        if (self->stopped_ || self->maintenanceRunning_ || !self->databaseOpen()) co_return;
        self->maintenanceRunning_ = true;
        QCoro::Task<void> running = runTableMaintenance(self->database_, self->bus(),
                                                        self->profiles(), *self->timing_->clock);
        co_await std::move(running);
        self->maintenanceRunning_ = false;
    }

private:
    bool databaseOpen() const { return !database_->isClosed(); }
    // Read at each run: the bus may come and go with the container.
    std::shared_ptr<EventBus> bus() const {
        return container_->isDisposed() ? nullptr : container_->peek(eventBusProvider());
    }
    std::shared_ptr<ProfileCache> profiles() const {
        return container_->isDisposed() ? nullptr : container_->peek(profileCacheProvider());
    }

    ServiceContainer* container_;
    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<ReconciliationTiming> timing_;
    std::unique_ptr<TimerHandle> occupancyTimer_;
    std::unique_ptr<TimerHandle> maintenanceTimer_;
    bool occupancyRunning_ = false;
    bool maintenanceRunning_ = false;
    bool stopped_ = false;
};

// Before each drainer is built: the outbox repair, then one pass of each housekeeping kind.
// Neither failing stops the build.
QCoro::Task<std::shared_ptr<BranchHousekeeping>>
prepareDrainerBuild(ServiceScope& scope, std::shared_ptr<db::AppDatabase> database,
                    std::shared_ptr<ReconciliationTiming> timing) {
    // The reconciler lives in this frame and is awaited inside the try, so it outlives its run and
    // its errors are logged here. The build waits for the repair: the new drainer does not exist
    // yet and cannot push rows while they are being repaired.
    try {
        OutboxReconciler reconciler(database, *timing->clock);
        QCoro::Task<OutboxReconcileResult> repairing = reconciler.run();
        co_await std::move(repairing);
    } catch (...) {
        const std::string error = currentExceptionText();
        kPushWiringLog.warning("outbox reconcile failed: " + error, error);
    }
    // Built once here, so that each run's peek finds them; a run goes on without either.
    try {
        // Read and not watched, so a rebuilt bus or profile cache does not take the drainer down
        // with it.
        co_await scope.read(eventBusProvider());
        co_await scope.read(profileCacheProvider());
    } catch (...) {
        kPushWiringLog.warning("housekeeping runs without the event bus or the profile cache",
                               currentExceptionText());
    }
    auto housekeeping =
        std::make_shared<BranchHousekeeping>(&scope.container(), std::move(database), timing);
    // Called directly, one after the other, while the housekeeping timers are not yet started; the
    // drainer's builder starts those and the drainer once both passes are done. These are the same
    // entry points the timers use, with the same checks.
    QCoro::Task<void> occupancy = BranchHousekeeping::runOccupancy(housekeeping);
    co_await std::move(occupancy);
    QCoro::Task<void> maintenance = BranchHousekeeping::runMaintenance(housekeeping);
    co_await std::move(maintenance);
    co_return housekeeping;
}

}  // namespace

const ServiceDef<ReconciliationTiming>& reconciliationTimingProvider() {
    static const ServiceDef<ReconciliationTiming> def(
        "reconciliationTiming",
        [](ServiceScope&) -> QCoro::Task<std::shared_ptr<ReconciliationTiming>> {
            // Default values; a test can put its own clock, timers and intervals in place through
            // the container before first use. The services here read it and do not watch it, so
            // replacing it later does not rebuild them.
            co_return std::make_shared<ReconciliationTiming>();
        });
    return def;
}

const ServiceDef<ReconciliationSweeper>& reconciliationSweeperProvider() {
    static const ServiceDef<ReconciliationSweeper> def("reconciliationSweeper", buildSweeper);
    return def;
}

std::shared_ptr<ReconciliationPasses> currentReconciliationSweeper(ServiceContainer& container) {
    // Null both when the sweeper is not built and when it was built without a branch; the caller
    // cannot tell the two apart, and asking does not build one.
    return container.peek(reconciliationSweeperProvider());
}

const ServiceDef<OutboxPusher>& outboxPusherProvider() {
    static const ServiceDef<OutboxPusher> def(
        "outboxPusher", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<OutboxPusher>> {
            auto client = co_await scope.watch(cloudClientProvider());
            std::shared_ptr<ReconciliationTiming> timing =
                co_await scope.read(reconciliationTimingProvider());
            // The reader stays with the pusher through the callback below, but resolves the
            // database and the user for each entry, so a change of user needs no rebuild. The
            // client is different: it is watched, and a new one brings a new pusher.
            std::shared_ptr<OutboxPushContextReader> contexts =
                pushContextReaderOf(&scope.container());
            co_return std::make_shared<CloudOutboxPusher>(
                std::move(client),
                [contexts](const db::OutboxEntryRow& entry) { return contexts->contextOf(entry); },
                *timing->clock);
        });
    return def;
}

const ServiceDef<OutboxDrainer>& outboxDrainerProvider() {
    static const ServiceDef<OutboxDrainer> def(
        "outboxDrainer", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<OutboxDrainer>> {
            OutboxDrainerDeps deps;
            deps.database = co_await scope.watch(databaseProvider());
            auto config = co_await scope.watch(serverConfigProvider());
            // Held at one second or more: a configured 0 becomes 1 second, while 30 stays 30. A
            // zero interval would ask the drainer's timer to fire without a pause.
            deps.interval = std::max(config->outboxDrainInterval, std::chrono::seconds(1));
            deps.pusher = co_await scope.watch(outboxPusherProvider());
            std::shared_ptr<ReconciliationTiming> timing =
                co_await scope.read(reconciliationTimingProvider());
            deps.timers = timing->timers;
            deps.clock = timing->clock;
            QCoro::Task<std::shared_ptr<BranchHousekeeping>> preparing =
                prepareDrainerBuild(scope, deps.database, timing);
            std::shared_ptr<BranchHousekeeping> housekeeping = co_await std::move(preparing);
            deps.cloudSessionHeld = sessionCheckOf(&scope.container());
            auto drainer = std::make_shared<OutboxDrainer>(std::move(deps));
            scope.onDispose([drainer, housekeeping] {
                housekeeping->stop();
                drainer->stop();
            });
            // Started last, with the dispose action already registered, so nothing runs that the
            // container could not stop.
            housekeeping->start();
            drainer->start();
            co_return drainer;
        });
    return def;
}

OutboxDrainerState currentOutboxDrainerState(ServiceContainer& container) {
    // Peek, so asking for the state does not start a drainer; without one the caller gets a
    // default state.
    if (auto drainer = container.peek(outboxDrainerProvider())) return drainer->lastState();
    return OutboxDrainerState{};
}

QCoro::Task<OutboxPushContext> outboxPushContext(ServiceContainer& container,
                                                 db::OutboxEntryRow entry) {
    const std::shared_ptr<OutboxPushContextReader> contexts = pushContextReaderOf(&container);
    QCoro::Task<OutboxPushContext> building = contexts->contextOf(std::move(entry));
    co_return co_await std::move(building);
}

// ---- the push side's wiring: housekeeping passes, the drainer's state stream and the reconnect
// service ----

QCoro::Task<void> runTableOccupancyReconcile(std::shared_ptr<db::AppDatabase> database,
                                             std::shared_ptr<EventBus> bus, const Clock& clock) {
    // The reconciler gets a plain reference and a plain pointer, valid across the await because
    // this coroutine's own parameters hold the database and the bus. A null bus passes through as
    // a null pointer. Errors are logged and go no further, which BranchHousekeeping relies on to
    // clear its running flag.
    try {
        TableOccupancyReconciler reconciler(*database, bus.get(), clock);
        QCoro::Task<TableOccupancyReconcileResult> running = reconciler.run();
        const TableOccupancyReconcileResult r = co_await std::move(running);
        if (r.freedCount > 0 || r.relinkedCount > 0 || r.occupiedCount > 0) {
            kPushWiringLog.warning("table occupancy reconcile: " + std::to_string(r.freedCount) +
                                   " freed, " + std::to_string(r.relinkedCount) + " re-linked, " +
                                   std::to_string(r.occupiedCount) + " occupied");
        }
    } catch (...) {
        const std::string error = currentExceptionText();
        kPushWiringLog.warning("table occupancy reconcile failed: " + error, error);
    }
}

namespace {

QCoro::Task<void> reportStaleShifts(std::shared_ptr<db::AppDatabase> database, const Clock& clock) {
    try {
        StaleShiftReporter reporter(*database, clock);
        QCoro::Task<std::vector<Shift>> running = reporter.run();
        const std::vector<Shift> idle = co_await std::move(running);
        if (const std::optional<std::string> warning = StaleShiftReporter::warningFor(idle))
            kPushWiringLog.warning(*warning);
    } catch (...) {
        const std::string error = currentExceptionText();
        kPushWiringLog.warning("stale-shift report failed: " + error, error);
    }
}

QCoro::Task<void> closePaidOrders(std::shared_ptr<db::AppDatabase> database,
                                  std::shared_ptr<EventBus> bus,
                                  std::shared_ptr<ProfileCache> profiles, const Clock& clock) {
    try {
        OrderWriteService orders(*database, bus.get(), clock);
        // The settings are read when the closer asks, not when it is built. Without a profile
        // cache the answer is nullopt, which tells the closer that there are no settings.
        PaidOrderCloser closer(*database, orders,
                               [profiles]() -> QCoro::Task<std::optional<OrderedJson>> {
                                   if (!profiles) co_return std::nullopt;
                                   co_return profiles->readSettings();
                               });
        QCoro::Task<int> sweeping = closer.sweep();
        const int closed = co_await std::move(sweeping);
        if (closed > 0) {
            kPushWiringLog.warning("to'langan, lekin yopilmagan " + std::to_string(closed) +
                                   " ta buyurtma yopildi");
        }
    } catch (...) {
        const std::string error = currentExceptionText();
        kPushWiringLog.warning("paid-order sweep failed: " + error, error);
    }
}

QCoro::Task<void> cancelStaleDrafts(std::shared_ptr<db::AppDatabase> database,
                                    std::shared_ptr<EventBus> bus, const Clock& clock) {
    try {
        OrderWriteService orders(*database, bus.get(), clock);
        StaleDraftSweeper sweeper(*database, orders, clock);
        QCoro::Task<int> sweeping = sweeper.sweep();
        const int cancelled = co_await std::move(sweeping);
        if (cancelled > 0) {
            kPushWiringLog.warning("tashlab ketilgan " + std::to_string(cancelled) +
                                   " ta bo'sh draft bekor qilindi");
        }
    } catch (...) {
        const std::string error = currentExceptionText();
        kPushWiringLog.warning("stale-draft sweep failed: " + error, error);
    }
}

}  // namespace

QCoro::Task<void> runTableMaintenance(std::shared_ptr<db::AppDatabase> database,
                                      std::shared_ptr<EventBus> bus,
                                      std::shared_ptr<ProfileCache> profiles, const Clock& clock) {
    // The three steps run strictly one after the other, and each catches its own errors, so a
    // failed report does not keep paid orders or drafts from being handled. Each pointer is moved
    // in its last use; moving the database or the bus earlier would hand an empty pointer to the
    // step after. The clock is a reference and must outlive the whole run.
    QCoro::Task<void> shifts = reportStaleShifts(database, clock);
    co_await std::move(shifts);
    QCoro::Task<void> paid = closePaidOrders(database, bus, std::move(profiles), clock);
    co_await std::move(paid);
    QCoro::Task<void> drafts = cancelStaleDrafts(std::move(database), std::move(bus), clock);
    co_await std::move(drafts);
}

OutboxDrainerStateStream::OutboxDrainerStateStream(std::shared_ptr<OutboxDrainer> drainer)
    : drainer_(std::move(drainer)) {}

OutboxDrainerState OutboxDrainerStateStream::current() const {
    return drainer_->lastState();
}

QMetaObject::Connection
OutboxDrainerStateStream::listen(const QObject* context,
                                 std::function<void(const OutboxDrainerState&)> listener) const {
    // The listener is called once with the present state before this returns, then on each change,
    // so a subscriber starts with a value and needs no separate call to current. Qt drops the
    // connection when the context or the drainer is destroyed. It stays with this drainer: after a
    // rebuild, subscribe to the new stream.
    listener(drainer_->lastState());
    return QObject::connect(drainer_.get(), &OutboxDrainer::stateChanged, context,
                            [listener](const OutboxDrainerState& state) { listener(state); });
}

const ServiceDef<OutboxDrainerStateStream>& outboxDrainerStateProvider() {
    static const ServiceDef<OutboxDrainerStateStream> def(
        "outboxDrainerState",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<OutboxDrainerStateStream>> {
            // Watched, so a new drainer brings a new stream; an old stream keeps its old drainer
            // and does not switch over.
            co_return std::make_shared<OutboxDrainerStateStream>(
                co_await scope.watch(outboxDrainerProvider()));
        });
    return def;
}

namespace {

QCoro::Task<std::shared_ptr<OutboxReconnectService>> buildReconnectService(ServiceScope& scope) {
    OutboxReconnectDeps deps;
    // These three are required: an error in any of them fails this build. The sweeper and the bus
    // that follow are optional, each tried on its own so that losing one does not lose the other.
    deps.database = co_await scope.watch(databaseProvider());
    deps.connectivity = co_await scope.watch(connectivityServiceProvider());
    deps.drainer = co_await scope.watch(outboxDrainerProvider());
    try {
        // May also be null without an error, when no branch is selected. The watch holds even if
        // the sweeper fails now, so a sweeper rebuilt later brings a new reconnect service that
        // can use it.
        deps.sweeper = co_await scope.watch(reconciliationSweeperProvider());
    } catch (...) {
        const std::string error = currentExceptionText();
        kPushWiringLog.warning("reconciliation sweeper unavailable at boot: " + error, error);
    }
    try {
        deps.bus = co_await scope.watch(eventBusProvider());
    } catch (...) {
        kPushWiringLog.warning("outbox reconnect runs without the event bus",
                               currentExceptionText());
    }
    std::shared_ptr<ReconciliationTiming> timing =
        co_await scope.read(reconciliationTimingProvider());
    deps.clock = timing->clock;
    auto service = std::make_shared<OutboxReconnectService>(std::move(deps));
    scope.onDispose([service, timing] { service->stop(); });
    service->start();
    co_return service;
}

}  // namespace

const ServiceDef<OutboxReconnectService>& outboxReconnectServiceProvider() {
    static const ServiceDef<OutboxReconnectService> def("outboxReconnect", buildReconnectService);
    return def;
}

// ---- the pull side: bootstrap pull, delta pull and the operator's pull ----

namespace {

const Logger kPullProvidersLog{"sync_providers"};

// Whether the cloud answers at all: any status below 500 counts, a 401 included.
QCoro::Task<bool> probeCloudForPull(std::shared_ptr<CloudClient> client,
                                    std::chrono::milliseconds timeout) {
    try {
        CloudRequestOptions options;
        options.receiveTimeout = timeout;
        options.flags.noRetry = true;
        QCoro::Task<CloudResponse> call = client->http().get("/api/v1/pos/me", options);
        const CloudResponse response = co_await std::move(call);
        // 404 gives true, 500 and 503 give false, and a status of zero or less is no answer at
        // all. The catch below turns a thrown error into the same false, so the caller handles one
        // outcome.
        co_return response.status > 0 && response.status < 500;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> refreshIdentity(ServiceContainer* c) {
    try {
        // Uses get, so the session is built when it is not there yet. A failure to build it or to
        // refresh the profile is logged, and the steps below still run with what was cached
        // before.
        QCoro::Task<std::shared_ptr<CloudAuthService>> building =
            c->get(cloudAuthServiceProvider());
        std::shared_ptr<CloudAuthService> auth = co_await std::move(building);
        QCoro::Task<void> refreshing = auth->refreshProfile();
        co_await std::move(refreshing);
    } catch (...) {
        const std::string error = currentExceptionText();
        kPullProvidersLog.warning("profil yangilash (chek sarlavhasi) xato: " + error, error);
    }
    // The container may have been disposed during the awaits above, so this is checked before
    // touching it again. The branch list is then dropped even after a failed refresh, which costs
    // no more than reading it from the cache once more.
    if (c->isDisposed()) co_return;
    c->invalidate(cachedBranchesProvider());
    try {
        // Peeked: a logo service that is not built yet has nothing to refresh. Its own try keeps a
        // failure here apart from the profile's.
        if (std::shared_ptr<ReceiptLogoNotifier> logo = c->peek(receiptLogoProvider())) {
            logo->refresh();
        }
    } catch (...) {
        const std::string logoError = currentExceptionText();
        kPullProvidersLog.warning("chek logotipi yangilash xato: " + logoError, logoError);
    }
}

QCoro::Task<std::shared_ptr<BootstrapPullService>> buildBootstrapPull(ServiceScope& scope) {
    std::shared_ptr<ServerConfig> config = co_await scope.watch(serverConfigProvider());
    BootstrapPullDeps deps;
    deps.database = co_await scope.watch(databaseProvider());
    deps.client = co_await scope.watch(cloudClientProvider());
    // Profile cache and bus are read, so the pull service is rebuilt for a new configuration,
    // database or client but not for these two.
    deps.profileCache = co_await scope.read(profileCacheProvider());
    deps.bus = co_await scope.read(eventBusProvider());
    std::shared_ptr<ReconciliationTiming> timing =
        co_await scope.read(reconciliationTimingProvider());
    std::shared_ptr<DeltaPullTiming> pullTiming = co_await scope.read(deltaPullTimingProvider());
    deps.deviceId = config->deviceId;
    deps.branchId = config->branchId;
    deps.recipeRefreshInterval = pullTiming->recipeRefreshInterval;
    deps.clock = timing->clock;
    auto service = std::make_shared<BootstrapPullService>(std::move(deps));
    scope.onDispose([service] { service->dispose(); });
    co_return service;
}

QCoro::Task<std::shared_ptr<DeltaPullScheduler>> buildDeltaPull(ServiceScope& scope) {
    std::shared_ptr<BootstrapPullService> service =
        co_await scope.watch(bootstrapPullServiceProvider());
    std::shared_ptr<CloudClient> client = co_await scope.watch(cloudClientProvider());
    std::shared_ptr<ServerConfig> config = co_await scope.watch(serverConfigProvider());
    std::shared_ptr<EventBus> bus = co_await scope.watch(eventBusProvider());
    std::shared_ptr<ReconciliationTiming> timing =
        co_await scope.read(reconciliationTimingProvider());
    std::shared_ptr<DeltaPullTiming> pullTiming = co_await scope.read(deltaPullTimingProvider());
    std::shared_ptr<PullInFlight> inFlight = co_await scope.read(pullInFlightProvider());
    ServiceContainer* c = &scope.container();
    const std::chrono::milliseconds probeTimeout = pullTiming->probeTimeout;

    DeltaPullSchedulerDeps deps;
    deps.pull = [service]() { return service->pullAll(false); };
    deps.probe = [client, probeTimeout]() { return probeCloudForPull(client, probeTimeout); };
    deps.sessionHeld = sessionCheckOf(c);
    // At least 1000 ms between pulls: a configured 0 becomes 1000, and 30 seconds become 30000.
    // Both sides are made milliseconds because std::max compares values of one type.
    deps.interval = std::max(std::chrono::milliseconds(config->cloudPullInterval),
                             std::chrono::milliseconds(1000));
    std::weak_ptr<EventBus> weakBus = bus;
    // A pull can end after its surroundings are gone, hence the two guards: the container is asked
    // whether it is disposed, and the bus is held weakly and skipped once destroyed. The identity
    // refresh is started and not awaited, so the events go out without waiting for it to finish.
    deps.onApplied = [c, weakBus](const BootstrapPullResult& result) {
        if (!c->isDisposed()) refreshReceiptIdentityAfterPull(*c);
        if (auto b = weakBus.lock()) emitDeltaPullEvents(*b, result);
    };
    deps.inFlight = inFlight;
    deps.timers = timing->timers;
    deps.clock = timing->clock;
    auto scheduler = std::make_shared<DeltaPullScheduler>(std::move(deps));
    scope.onDispose([scheduler] { scheduler->stop(); });
    scheduler->start();
    co_return scheduler;
}

}  // namespace

const ServiceDef<DeltaPullTiming>& deltaPullTimingProvider() {
    static const ServiceDef<DeltaPullTiming> def(
        "deltaPullTiming", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<DeltaPullTiming>> {
            co_return std::make_shared<DeltaPullTiming>();
        });
    return def;
}

const ServiceDef<PullInFlight>& pullInFlightProvider() {
    // One object, read and not watched by both the delta scheduler and the pull controller, so
    // what they share survives when a new configuration rebuilds the scheduler.
    static const ServiceDef<PullInFlight> def(
        "pullInFlight", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<PullInFlight>> {
            co_return std::make_shared<PullInFlight>();
        });
    return def;
}

const ServiceDef<BootstrapPullService>& bootstrapPullServiceProvider() {
    static const ServiceDef<BootstrapPullService> def("bootstrapPullService", buildBootstrapPull);
    return def;
}

const ServiceDef<DeltaPullScheduler>& deltaPullSchedulerProvider() {
    static const ServiceDef<DeltaPullScheduler> def("deltaPullScheduler", buildDeltaPull);
    return def;
}

DeltaPullStates::DeltaPullStates(std::shared_ptr<DeltaPullScheduler> scheduler)
    : scheduler_(std::move(scheduler)) {}

DeltaPullState DeltaPullStates::current() const {
    return scheduler_->state();
}

void DeltaPullStates::subscribe(const QObject* context,
                                std::function<void(const DeltaPullState&)> listener) {
    // As with the drainer's stream, the present state comes first and changes follow. No
    // connection is returned: it ends when the context or the scheduler is destroyed, so the
    // context should be the object the listener uses.
    listener(scheduler_->state());
    QObject::connect(scheduler_.get(), &DeltaPullScheduler::stateChanged, context,
                     [listener](const DeltaPullState& state) { listener(state); });
}

const ServiceDef<DeltaPullStates>& deltaPullStateProvider() {
    static const ServiceDef<DeltaPullStates> def(
        "deltaPullState", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<DeltaPullStates>> {
            co_return std::make_shared<DeltaPullStates>(
                co_await scope.watch(deltaPullSchedulerProvider()));
        });
    return def;
}

const ServiceDef<BootstrapPullController>& bootstrapPullControllerProvider() {
    static const ServiceDef<BootstrapPullController> def(
        "bootstrapPullController",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<BootstrapPullController>> {
            // Configuration and pull service are looked up at each call. The controller thus
            // outlives a configuration reload and works with the branch selected at that moment,
            // not with the one it was built under.
            ServiceContainer* c = &scope.container();
            BootstrapPullControllerDeps deps;
            deps.selectedBranch = [c]() -> QCoro::Task<std::optional<std::string>> {
                std::shared_ptr<ServerConfig> config = co_await c->get(serverConfigProvider());
                // A copy: QCoro's co_return moves from the lvalue it is given, which would
                // empty the shared configuration's branch id.
                std::optional<std::string> branch = config->branchId;
                co_return branch;
            };
            deps.service = [c]() { return c->get(bootstrapPullServiceProvider()); };
            deps.afterPull = [c] {
                if (!c->isDisposed()) refreshReceiptIdentityAfterPull(*c);
            };
            deps.inFlight = co_await scope.read(pullInFlightProvider());
            co_return std::make_shared<BootstrapPullController>(std::move(deps));
        });
    return def;
}

void refreshReceiptIdentityAfterPull(ServiceContainer& container) {
    // A QCoro task runs from the call and goes on after the returned object is dropped, so this
    // returns at the first suspension inside and the refresh finishes by itself. Failures of its
    // steps are logged there, as the caller does not receive them.
    refreshIdentity(&container);
}

std::function<void()> bootstrapPullWipeNotice(ServiceContainer& container) {
    // The result is an empty function when no pull service is built, so the caller has to test it
    // before calling. Peeked, because a wipe with no pull service around has nothing to notify and
    // should not build one.
    std::shared_ptr<BootstrapPullService> service = container.peek(bootstrapPullServiceProvider());
    if (!service) return nullptr;
    return service->disposer();
}

void stopDeltaPull(ServiceContainer& container) {
    if (std::shared_ptr<DeltaPullScheduler> scheduler =
            container.peek(deltaPullSchedulerProvider())) {
        // Paused first, then stopped, and only when a scheduler exists. This concerns the present
        // object: a scheduler built later is a new one and is started by its builder.
        scheduler->setPaused(true);
        scheduler->stop();
    }
}

// ---- Writes that come from the cloud: the cloud WebSocket, the dual-path receiver and the
// aggregator order intake ----

namespace {

QCoro::Task<std::shared_ptr<CloudWsClient>> buildCloudWsClient(ServiceScope& scope) {
    std::shared_ptr<ServerConfig> config = co_await scope.watch(serverConfigProvider());
    // Without an address there is no client, and null is the value, not an error. The
    // configuration is watched, so an address set later leads to a rebuild.
    if (!config->cloudWsUrl || config->cloudWsUrl->empty())
        co_return std::shared_ptr<CloudWsClient>();
    // The token store is read and not watched; a sign-in or sign-out reaches the client through
    // sessionChanged below, so the same client object can stay across sessions.
    std::shared_ptr<SecureTokenStorage> storage = co_await scope.read(tokenStorageProvider());
    std::shared_ptr<EventBus> bus = co_await scope.read(eventBusProvider());
    std::shared_ptr<CloudIntakeTiming> intake = co_await scope.read(cloudIntakeTimingProvider());
    std::shared_ptr<ReconciliationTiming> timing =
        co_await scope.read(reconciliationTimingProvider());
    CloudWsClientDeps deps;
    deps.url = *config->cloudWsUrl;
    // Read at every open, so that a sign-in is picked up by the next attempt.
    deps.readAccessToken = [storage] { return storage->readAccessToken(); };
    deps.bus = std::move(bus);
    deps.heartbeat = config->wsHeartbeatInterval;
    deps.minBackoff = intake->wsMinBackoff;
    deps.maxBackoff = intake->wsMaxBackoff;
    deps.timers = timing->timers;
    deps.clock = timing->clock;
    auto client = std::make_shared<CloudWsClient>(std::move(deps));
    // The client is the connection's context, so Qt removes the connection with it. The callback
    // holds it weakly: a strong pointer stored in the token store's connection would keep the
    // client alive, and the connection would then not go away while the store lives.
    QObject::connect(storage.get(), &SecureTokenStorage::sessionChanged, client.get(),
                     [weak = std::weak_ptr<CloudWsClient>(client)](bool held) {
                         if (auto ws = weak.lock()) ws->sessionChanged(held);
                     });
    scope.onDispose([client] { client->stop(); });
    client->start();
    co_return client;
}

QCoro::Task<std::shared_ptr<AggregatorOrderPoller>> buildAggregatorPoller(ServiceScope& scope) {
    std::shared_ptr<ServerConfig> config = co_await scope.watch(serverConfigProvider());
    // Null without a branch, as for the sweeper, before the client and the database are asked for.
    if (!config->branchId || config->branchId->empty())
        co_return std::shared_ptr<AggregatorOrderPoller>();
    std::shared_ptr<CloudClient> client = co_await scope.watch(cloudClientProvider());
    std::shared_ptr<db::AppDatabase> database = co_await scope.watch(databaseProvider());
    std::shared_ptr<EventBus> bus = co_await scope.watch(eventBusProvider());
    std::shared_ptr<CloudIntakeTiming> intake = co_await scope.read(cloudIntakeTimingProvider());
    std::shared_ptr<ReconciliationTiming> timing =
        co_await scope.read(reconciliationTimingProvider());

    auto endpoint = std::make_shared<AggregatorEndpoint>(client, "/api/v1/pos/aggregator/orders");
    // Its tickets reach the printers through the print dispatcher listening on the bus.
    AggregatorOrderWriterDeps writerDeps;
    writerDeps.database = database;
    writerDeps.bus = bus;
    writerDeps.kitchen = kitchenFireFactory(database, bus)();
    writerDeps.deviceId = config->deviceId;
    writerDeps.clock = timing->clock;
    auto writer = std::make_shared<AggregatorOrderWriter>(std::move(writerDeps));
    const std::chrono::milliseconds probeTimeout = intake->aggregatorProbeTimeout;
    auto poller = std::make_shared<AggregatorOrderPoller>(
        endpoint, writer,
        AggregatorOrderPoller::reachabilityOf(client, probeTimeout,
                                              sessionCheckOf(&scope.container())),
        AggregatorOrderPoller::ackRecorderOf(database), intake->aggregatorInterval, timing->timers,
        timing->clock);
    scope.onDispose([poller] {
        poller->halted = true;
        poller->stop();
    });
    poller->start();
    co_return poller;
}

}  // namespace

const ServiceDef<CloudIntakeTiming>& cloudIntakeTimingProvider() {
    static const ServiceDef<CloudIntakeTiming> def(
        "cloudIntakeTiming", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<CloudIntakeTiming>> {
            co_return std::make_shared<CloudIntakeTiming>();
        });
    return def;
}

const ServiceDef<CloudWsClient>& cloudWsClientProvider() {
    static const ServiceDef<CloudWsClient> def("cloudWsClient", buildCloudWsClient);
    return def;
}

const ServiceDef<CloudWsStateFeed>& cloudWsStateProvider() {
    static const ServiceDef<CloudWsStateFeed> def(
        "cloudWsState", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<CloudWsStateFeed>> {
            std::shared_ptr<CloudWsClient> client = co_await scope.watch(cloudWsClientProvider());
            // Subscribers get a feed in both cases. Without a client it is a fresh feed that
            // starts as disconnected; the watch replaces it when a configured address brings a
            // client.
            if (client) co_return client->states();
            co_return std::make_shared<CloudWsStateFeed>(CloudWsState::disconnected());
        });
    return def;
}

std::optional<CloudWsStatus> currentCloudWsStatus(ServiceContainer& container) {
    // No status at all, rather than disconnected, when the client is not built or there is no
    // address for one.
    if (auto client = container.peek(cloudWsClientProvider())) return client->state().status;
    return std::nullopt;
}

const ServiceDef<DualPathReceiver>& dualPathReceiverProvider() {
    static const ServiceDef<DualPathReceiver> def(
        "dualPathReceiver",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<DualPathReceiver>> {
            // Read, not watched: a branch selection reloads the configuration, and a receiver
            // rebuilt by it would be gone until a restart (nothing re-warms it), leaving the new
            // connection's events unapplied. The device id it needs never changes.
            std::shared_ptr<ServerConfig> config = co_await scope.read(serverConfigProvider());
            DualPathReceiverDeps deps;
            // The database is the one watched service here: the receiver is rebuilt when it is
            // replaced, while the bus, like the configuration, is only read.
            deps.database = co_await scope.watch(databaseProvider());
            deps.bus = co_await scope.read(eventBusProvider());
            deps.deviceId = config->deviceId;
            std::shared_ptr<ReconciliationTiming> timing =
                co_await scope.read(reconciliationTimingProvider());
            deps.clock = timing->clock;
            auto receiver = std::make_shared<DualPathReceiver>(std::move(deps));
            scope.onDispose([receiver] { receiver->stop(); });
            receiver->start();
            co_return receiver;
        });
    return def;
}

const ServiceDef<AggregatorOrderPoller>& aggregatorOrderPollerProvider() {
    static const ServiceDef<AggregatorOrderPoller> def("aggregatorOrderPoller",
                                                       buildAggregatorPoller);
    return def;
}

}  // namespace kelmor
