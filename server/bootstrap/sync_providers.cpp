#include "server/bootstrap/sync_providers.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/aggregator_endpoint.h"
#include "api_client/src/endpoints/debts_endpoint.h"
#include "core/models/shift.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/auth/cloud_auth_service.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/services/event_bus.h"
#include "server/features/kitchen/kitchen_fire_service.h"
#include "server/sync/aggregator_order_poller.h"
#include "server/sync/aggregator_order_writer.h"
#include "server/sync/cloud_ws_client.h"
#include "server/sync/dual_path_receiver.h"
#include "server/sync/manifest_client.h"
#include "server/sync/outbox_drainer.h"
#include "server/sync/outbox_pusher.h"
#include "server/sync/reconciliation_sweeper.h"
#include "server/sync/session_inbound_reconciler.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

const Logger kLog{"sync_providers"};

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
            kLog.warning("inbound status: " + std::to_string(result.applied) + "/" +
                         std::to_string(result.attempted) + " o'tish bulutdan qo'llandi");
        }
    } catch (...) {
        const std::string error = currentExceptionText();
        kLog.warning("inbound status pass failed: " + error, error);
    }
}

QCoro::Task<void> runSessionInbound(std::shared_ptr<SessionInboundReconciler> reconciler) {
    try {
        QCoro::Task<SessionInboundResult> pass = reconciler->run();
        const SessionInboundResult result = co_await std::move(pass);
        if (result.closed > 0 || result.created > 0 || result.uncounted > 0) {
            kLog.warning("session inbound: " + std::to_string(result.closed) + " yopildi, " +
                         std::to_string(result.created) + " yaratildi, " +
                         std::to_string(result.uncounted) + " sanalmagan");
        }
    } catch (...) {
        const std::string error = currentExceptionText();
        kLog.warning("session inbound pass failed: " + error, error);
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

// ---- Writes that come from the cloud: the cloud WebSocket, the dual-path receiver and the
// aggregator order intake ----

namespace {

QCoro::Task<std::shared_ptr<CloudWsClient>> buildCloudWsClient(ServiceScope& scope) {
    std::shared_ptr<ServerConfig> config = co_await scope.watch(serverConfigProvider());
    if (!config->cloudWsUrl || config->cloudWsUrl->empty())
        co_return std::shared_ptr<CloudWsClient>();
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
    scope.onDispose([client] { client->stop(); });
    client->start();
    co_return client;
}

QCoro::Task<std::shared_ptr<AggregatorOrderPoller>> buildAggregatorPoller(ServiceScope& scope) {
    std::shared_ptr<ServerConfig> config = co_await scope.watch(serverConfigProvider());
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
        endpoint, writer, AggregatorOrderPoller::reachabilityOf(client, probeTimeout),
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
            if (client) co_return client->states();
            co_return std::make_shared<CloudWsStateFeed>(CloudWsState::disconnected());
        });
    return def;
}

std::optional<CloudWsStatus> currentCloudWsStatus(ServiceContainer& container) {
    if (auto client = container.peek(cloudWsClientProvider())) return client->state().status;
    return std::nullopt;
}

const ServiceDef<DualPathReceiver>& dualPathReceiverProvider() {
    static const ServiceDef<DualPathReceiver> def(
        "dualPathReceiver",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<DualPathReceiver>> {
            std::shared_ptr<ServerConfig> config = co_await scope.watch(serverConfigProvider());
            DualPathReceiverDeps deps;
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
