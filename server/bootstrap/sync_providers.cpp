#include "server/bootstrap/sync_providers.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/debts_endpoint.h"
#include "core/models/shift.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"
#include "printing/src/logo/receipt_logo_notifier.h"
#include "server/auth/cloud_auth_service.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/print_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/services/event_bus.h"
#include "server/sync/bootstrap_pull_controller.h"
#include "server/sync/bootstrap_pull_service.h"
#include "server/sync/delta_pull_scheduler.h"
#include "server/sync/manifest_client.h"
#include "server/sync/outbox_drainer.h"
#include "server/sync/outbox_pusher.h"
#include "server/sync/reconciliation_sweeper.h"
#include "server/sync/session_inbound_reconciler.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

const Logger kSyncProvidersLog{"sync_providers"};

std::optional<std::string> deviceOf(const db::OutboxEntryRow& entry) {
    if (entry.payload.empty()) return std::nullopt;
    const OrderedJson json = OrderedJson::parse(entry.payload, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto it = json.find("deviceId");
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The open shift of the entry's device when it has one open, else the first open shift; the
// signed-in user, else that shift's user.
QCoro::Task<OutboxPushContext> pushContext(ServiceContainer* c, db::OutboxEntryRow entry) {
    OutboxPushContext context;
    std::shared_ptr<db::AppDatabase> database = c->peek(databaseProvider());
    std::optional<Shift> shift;
    if (database && !database->isClosed()) {
        const std::optional<std::string> device = deviceOf(entry);
        auto read = [device](db::Db& db) -> std::optional<Shift> {
            std::vector<Shift> open = db::ShiftsDao{}.listOpen(db);
            if (open.empty()) return std::nullopt;
            for (const Shift& s : open) {
                if (device && s.deviceId == *device) return s;
            }
            return open.front();
        };
        QCoro::Task<std::optional<Shift>> reading = database->run(read);
        shift = co_await std::move(reading);
    }
    if (shift) context.cashierSessionId = shift->id;
    std::optional<ProfileDto> profile;
    if (auto auth = c->peek(authServiceProvider())) profile = auth->profile();
    if (profile && !profile->id.empty()) {
        context.employeeId = profile->id;
    } else if (shift && !shift->userId.empty()) {
        context.employeeId = shift->userId;
    }
    co_return context;
}

// The start of the incremental window fixed when the sweeper is built: the earliest start among
// the open cashier sessions, none when no session is open.
std::optional<DateTime> earliestOpenSessionStart(const std::vector<Shift>& open) {
    std::optional<DateTime> earliest;
    for (const Shift& session : open) {
        if (!earliest || session.startTime.isBefore(*earliest)) earliest = session.startTime;
    }
    return earliest;
}

QCoro::Task<void> runInboundStatus(std::shared_ptr<ReconciliationSweeper> sweeper) {
    try {
        QCoro::Task<InboundStatusResult> pass = sweeper->pullInboundStatusOnce();
        const InboundStatusResult result = co_await std::move(pass);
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

QCoro::Task<std::shared_ptr<ReconciliationSweeper>> buildSweeper(ServiceScope& scope) {
    std::shared_ptr<ServerConfig> config = co_await scope.watch(serverConfigProvider());
    if (!config->branchId || config->branchId->empty())
        co_return std::shared_ptr<ReconciliationSweeper>();
    std::shared_ptr<CloudClient> client = co_await scope.watch(cloudClientProvider());
    std::shared_ptr<db::AppDatabase> database = co_await scope.watch(databaseProvider());
    std::shared_ptr<ReconciliationTiming> timing =
        co_await scope.read(reconciliationTimingProvider());
    std::shared_ptr<EventBus> bus = co_await scope.read(eventBusProvider());

    auto listOpen = [](db::Db& c) { return db::ShiftsDao{}.listOpen(c); };
    QCoro::Task<std::vector<Shift>> listing = database->run(std::move(listOpen));
    const std::vector<Shift> open = co_await std::move(listing);
    const std::optional<DateTime> fixedStart = earliestOpenSessionStart(open);
    const Clock* clock = timing->clock;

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
    deps.windowProvider = [fixedStart, clock] {
        return fixedStart ? *fixedStart : clock->now().addSeconds(-86400);
    };
    deps.interval = timing->sweepInterval;
    deps.deepInterval = timing->deepInterval;
    deps.timers = timing->timers;
    deps.clock = clock;
    auto sweeper = std::make_shared<ReconciliationSweeper>(std::move(deps));
    sweeper->start();

    auto reconciler = std::make_shared<SessionInboundReconciler>(
        database, std::make_shared<CloudSessionPuller>(client), bus, *clock);
    // Each expiry starts a pass without waiting for the last; the passes return at once while
    // one of their kind runs.
    std::weak_ptr<ReconciliationSweeper> weakSweeper = sweeper;
    std::shared_ptr<TimerHandle> inboundTimer =
        timing->timers->every(timing->inboundStatusInterval, [weakSweeper] {
            if (auto s = weakSweeper.lock(); s && !s->isDisposed()) runInboundStatus(s);
        });
    auto disposed = std::make_shared<bool>(false);
    std::shared_ptr<TimerHandle> sessionTimer =
        timing->timers->every(timing->sessionInboundInterval, [reconciler, disposed] {
            if (!*disposed) runSessionInbound(reconciler);
        });
    scope.onDispose([sweeper, inboundTimer, sessionTimer, disposed]() mutable {
        *disposed = true;
        inboundTimer.reset();
        sessionTimer.reset();
        sweeper->dispose();
    });
    co_return sweeper;
}

}  // namespace

const ServiceDef<ReconciliationTiming>& reconciliationTimingProvider() {
    static const ServiceDef<ReconciliationTiming> def(
        "reconciliationTiming",
        [](ServiceScope&) -> QCoro::Task<std::shared_ptr<ReconciliationTiming>> {
            co_return std::make_shared<ReconciliationTiming>();
        });
    return def;
}

const ServiceDef<ReconciliationSweeper>& reconciliationSweeperProvider() {
    static const ServiceDef<ReconciliationSweeper> def("reconciliationSweeper", buildSweeper);
    return def;
}

std::shared_ptr<ReconciliationPasses> currentReconciliationSweeper(ServiceContainer& container) {
    return container.peek(reconciliationSweeperProvider());
}

const ServiceDef<OutboxPusher>& outboxPusherProvider() {
    static const ServiceDef<OutboxPusher> def(
        "outboxPusher", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<OutboxPusher>> {
            auto client = co_await scope.watch(cloudClientProvider());
            ServiceContainer* c = &scope.container();
            co_return std::make_shared<CloudOutboxPusher>(
                std::move(client),
                [c](const db::OutboxEntryRow& entry) { return pushContext(c, entry); });
        });
    return def;
}

const ServiceDef<OutboxDrainer>& outboxDrainerProvider() {
    static const ServiceDef<OutboxDrainer> def(
        "outboxDrainer", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<OutboxDrainer>> {
            OutboxDrainerDeps deps;
            deps.database = co_await scope.watch(databaseProvider());
            auto config = co_await scope.watch(serverConfigProvider());
            deps.interval = std::max(config->outboxDrainInterval, std::chrono::seconds(1));
            deps.pusher = co_await scope.watch(outboxPusherProvider());
            // Asked at each tick, so that signing in again resumes the drain.
            ServiceContainer* c = &scope.container();
            deps.cloudSessionHeld = [c]() -> QCoro::Task<bool> {
                std::shared_ptr<SecureTokenStorage> storage = c->peek(tokenStorageProvider());
                if (!storage) co_return false;
                QCoro::Task<std::optional<std::string>> reading = storage->readAccessToken();
                const std::optional<std::string> token = co_await std::move(reading);
                co_return token && !token->empty();
            };
            auto drainer = std::make_shared<OutboxDrainer>(std::move(deps));
            scope.onDispose([drainer] { drainer->stop(); });
            drainer->start();
            co_return drainer;
        });
    return def;
}

OutboxDrainerState currentOutboxDrainerState(ServiceContainer& container) {
    if (auto drainer = container.peek(outboxDrainerProvider())) return drainer->lastState();
    return OutboxDrainerState{};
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
        co_return response.status > 0 && response.status < 500;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> refreshIdentity(ServiceContainer* c) {
    try {
        QCoro::Task<std::shared_ptr<CloudAuthService>> building =
            c->get(cloudAuthServiceProvider());
        std::shared_ptr<CloudAuthService> auth = co_await std::move(building);
        QCoro::Task<void> refreshing = auth->refreshProfile();
        co_await std::move(refreshing);
    } catch (...) {
        const std::string error = currentExceptionText();
        kPullProvidersLog.warning("profil yangilash (chek sarlavhasi) xato: " + error, error);
    }
    if (c->isDisposed()) co_return;
    c->invalidate(cachedBranchesProvider());
    try {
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
    deps.interval = std::max(std::chrono::milliseconds(config->cloudPullInterval),
                             std::chrono::milliseconds(1000));
    std::weak_ptr<EventBus> weakBus = bus;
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
            ServiceContainer* c = &scope.container();
            BootstrapPullControllerDeps deps;
            deps.selectedBranch = [c]() -> QCoro::Task<std::optional<std::string>> {
                std::shared_ptr<ServerConfig> config = co_await c->get(serverConfigProvider());
                co_return config->branchId;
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
    refreshIdentity(&container);
}

std::function<void()> bootstrapPullWipeNotice(ServiceContainer& container) {
    std::shared_ptr<BootstrapPullService> service = container.peek(bootstrapPullServiceProvider());
    if (!service) return nullptr;
    return service->disposer();
}

void stopDeltaPull(ServiceContainer& container) {
    if (std::shared_ptr<DeltaPullScheduler> scheduler =
            container.peek(deltaPullSchedulerProvider())) {
        scheduler->setPaused(true);
        scheduler->stop();
    }
}

}  // namespace kelmor
