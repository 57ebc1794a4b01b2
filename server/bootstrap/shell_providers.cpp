/*
 * Defines the container services the server takes from its shell: the stores, the configuration,
 * the cloud client and session, and small values read from them. Watching runs from the stores to
 * the configuration and tokens, then to the client, the session and its view as AuthService, so
 * invalidating the configuration takes the client and the session down with it. Client and session
 * need each other; a slot with a weak pointer to the session breaks that cycle, and the client's
 * callbacks consult it at call time. The platform stores have to be given before first use, since
 * their default builders fail.
 */
#include "server/bootstrap/shell_providers.h"

#include "api_client/src/cloud_client.h"
#include "local_db/src/database/app_database.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "server/auth/cloud_auth_service.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/sync_providers.h"
#include "server/core/config/server_config_loader.h"
#include "server/core/ports/pausable_drainer.h"
#include "server/core/services/connectivity_service.h"
#include "server/core/services/uptime_ticker.h"
#include "server/sync/outbox_drainer.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace kelmor {

namespace {
// Takes the pointer by value so that the coroutine's frame keeps the database alive until the
// close has finished. The dispose action below starts it without awaiting it, and that action's
// own reference may go first.
QCoro::Task<void> closeDatabase(std::shared_ptr<db::AppDatabase> database) {
    co_await database->close();
}

std::runtime_error noPlatformStore(const char* what) {
    return std::runtime_error(std::string("no ") + what + " was given by the platform");
}

// Being a coroutine, it reports a null store through its task, so the error shows up where the
// service is awaited and not where the builder is called. The load ends before the store is handed
// out, so a dependent service can read it at once.
QCoro::Task<std::shared_ptr<Preferences>> readIn(std::shared_ptr<Preferences> preferences) {
    if (!preferences) throw noPlatformStore("preferences store");
    co_await preferences->load();
    co_return preferences;
}

QCoro::Task<std::shared_ptr<SecureStorage>> given(std::shared_ptr<SecureStorage> storage) {
    if (!storage) throw noPlatformStore("secure storage");
    co_return storage;
}

// Requests in flight finish (or are cut after the server's grace) before this returns.
QCoro::Task<void> stopRestServer(ServiceContainer* container) {
    // Peeked, so stopping does not build a controller just to stop it; without a controller, or
    // when it has no server to give up, this ends at once.
    auto controller = container->peek(restServerControllerProvider());
    if (!controller) co_return;
    if (auto server = controller->takeServer()) co_await server->stop();
}

QCoro::Task<void> restartRestServer(ServiceContainer* container) {
    co_await RestServerController::restart(*container);
}

// The session under construction or built now. Its own start-up calls the cloud through the
// client, whose refresh must then reach that session rather than wait for its build to end.
struct CurrentAuthService {
    std::weak_ptr<CloudAuthService> service;
};

// The static is made on the first call and keeps one address, which is the key the container finds
// the slot under. The slot's builder watches nothing, so the slot survives rebuilds of the session
// and each new session overwrites the pointer.
const ServiceDef<CurrentAuthService>& currentAuthServiceSlot() {
    static const ServiceDef<CurrentAuthService> def(
        "currentAuthService",
        [](ServiceScope&) -> QCoro::Task<std::shared_ptr<CurrentAuthService>> {
            co_return std::make_shared<CurrentAuthService>();
        });
    return def;
}

// Looked up at each call and never held: the session is itself built over the client.
QCoro::Task<bool> refreshThroughSession(ServiceContainer* container) {
    std::shared_ptr<CloudAuthService> session;
    // Peek gives null until a session build has reached the slot. During that session's init the
    // pointer is already set, so a refresh asked for by init goes straight to it; awaiting the
    // provider there would wait for the very build that is waiting for this refresh.
    if (auto slot = container->peek(currentAuthServiceSlot())) session = slot->service.lock();
    if (!session) session = co_await container->get(cloudAuthServiceProvider());
    co_return co_await session->refresh();
}

// The client cleared the tokens the cloud refused even after a refresh; the session it belonged
// to ends with them.
QCoro::Task<void> endRefusedSession(ServiceContainer* container) {
    std::shared_ptr<CloudAuthService> session;
    if (auto slot = container->peek(currentAuthServiceSlot())) session = slot->service.lock();
    // No live session means nothing to end; building one here would start a fresh session merely
    // to close it.
    if (!session) co_return;
    QCoro::Task<void> ending = session->endRefusedSession();
    co_await std::move(ending);
}
}  // namespace

const ServiceDef<db::AppDatabase>& databaseProvider() {
    static const ServiceDef<db::AppDatabase> def(
        "database", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<db::AppDatabase>> {
            auto database = std::make_shared<db::AppDatabase>();
            // The action holds the database until disposal. A database closed earlier by someone
            // else is left alone; otherwise the close is started and may run on after this action
            // returns.
            scope.onDispose([database] {
                if (!database->isClosed()) closeDatabase(database);
            });
            co_return database;
        });
    return def;
}

const ServiceDef<Preferences>& prefsProvider() {
    static const ServiceDef<Preferences> def("prefs",
                                             [](ServiceScope&) { return readIn(nullptr); });
    return def;
}

const ServiceDef<SecureStorage>& secureStorageProvider() {
    static const ServiceDef<SecureStorage> def("secureStorage",
                                               [](ServiceScope&) { return given(nullptr); });
    return def;
}

void usePlatformStores(ServiceContainer& container, std::shared_ptr<Preferences> preferences,
                       std::shared_ptr<SecureStorage> secureStorage) {
    // The builders are replaced here; the stores themselves are loaded or checked at first use.
    // Each lambda passes its captured pointer as an argument, so the coroutine has its own copy
    // and does not lean on the lambda's captures after a suspension.
    container.override<Preferences>(prefsProvider(),
                                    [preferences](ServiceScope&) { return readIn(preferences); });
    container.override<SecureStorage>(
        secureStorageProvider(), [secureStorage](ServiceScope&) { return given(secureStorage); });
}

const ServiceDef<ServerConfig>& serverConfigProvider() {
    static const ServiceDef<ServerConfig> def(
        "serverConfig", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ServerConfig>> {
            // A store that fails makes the configuration fail with the same error, and the
            // services awaiting the configuration receive it in turn.
            auto secure = co_await scope.watch(secureStorageProvider());
            auto preferences = co_await scope.watch(prefsProvider());
            co_return std::make_shared<ServerConfig>(
                co_await loadServerConfig(std::move(secure), std::move(preferences)));
        });
    return def;
}

const ServiceDef<ServerConfigController>& serverConfigControllerProvider() {
    static const ServiceDef<ServerConfigController> def(
        "serverConfigController",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ServerConfigController>> {
            // The container owns the controller, so it outlives every call made here.
            ServiceContainer* c = &scope.container();
            // The services are looked up at each call with get or peek, not watched. The reload
            // below disposes what was built from the configuration; had the controller watched it,
            // the controller would be disposed in the middle of its own change.
            ServerConfigControllerDeps deps;
            deps.preferences = [c] { return c->get(prefsProvider()); };
            deps.database = [c] { return c->get(databaseProvider()); };
            deps.authService = [c] { return c->get(authServiceProvider()); };
            deps.reload = [c] { c->invalidate(serverConfigProvider()); };
            deps.stopLanServer = [c] { return stopRestServer(c); };
            deps.restartLanServer = [c] { return restartRestServer(c); };
            deps.outboxDrainer = [c] {
                // Null when no drainer is built; asking for it does not start one.
                return std::shared_ptr<PausableDrainer>(c->peek(outboxDrainerProvider()));
            };
            deps.beforeBranchWipe = [c] { return bootstrapPullWipeNotice(*c); };
            co_return std::make_shared<ServerConfigController>(std::move(deps));
        });
    return def;
}

const ServiceDef<SecureTokenStorage>& tokenStorageProvider() {
    static const ServiceDef<SecureTokenStorage> def(
        "tokenStorage",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<SecureTokenStorage>> {
            co_return std::make_shared<SecureTokenStorage>(
                co_await scope.watch(secureStorageProvider()));
        });
    return def;
}

const ServiceDef<CloudClient>& cloudClientProvider() {
    static const ServiceDef<CloudClient> def(
        "cloudClient", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<CloudClient>> {
            auto config = co_await scope.watch(serverConfigProvider());
            auto tokens = co_await scope.watch(tokenStorageProvider());
            ServiceContainer* c = &scope.container();
            CloudClientSettings settings;
            settings.http.baseUrl = config->cloudBaseUrl;
            // Started and not awaited: the session ends on its own time while the client's call
            // goes on.
            settings.onSessionRejected = [c] { endRefusedSession(c); };
            std::shared_ptr<ReconciliationTiming> timing =
                co_await scope.read(reconciliationTimingProvider());
            if (timing->cloudRetry) settings.retry = *timing->cloudRetry;
            // Copied out of the configuration, so this client sends one branch for its whole life.
            // Selecting another branch reloads the configuration, which is watched, and so leads
            // to a new client.
            const std::string branchId = config->branchId.value_or("");
            co_return std::make_shared<CloudClient>(
                std::move(settings), std::move(tokens), [c] { return refreshThroughSession(c); },
                [branchId] { return branchId; });
        });
    return def;
}

const ServiceDef<CloudAuthService>& cloudAuthServiceProvider() {
    static const ServiceDef<CloudAuthService> def(
        "cloudAuthService",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<CloudAuthService>> {
            CloudAuthServiceDeps deps;
            deps.tokens = co_await scope.watch(tokenStorageProvider());
            deps.client = co_await scope.watch(cloudClientProvider());
            deps.profileCache = co_await scope.watch(profileCacheProvider());
            auto service = std::make_shared<CloudAuthService>(std::move(deps));
            auto slot = co_await scope.read(currentAuthServiceSlot());
            // Set before init, whose cloud calls may come back through refreshThroughSession or
            // endRefusedSession while the container still counts this service as building. The
            // slot is read and not watched, since the session does not need rebuilding with it.
            slot->service = service;
            // Registered before init, so the scope already has the release action if init suspends
            // or throws.
            scope.onDispose([service] { service->dispose(); });
            co_await service->init();
            co_return service;
        });
    return def;
}

const ServiceDef<AuthService>& authServiceProvider() {
    static const ServiceDef<AuthService> def(
        "authService", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<AuthService>> {
            co_return co_await scope.watch(cloudAuthServiceProvider());
        });
    return def;
}

const ServiceDef<ConnectivityService>& connectivityServiceProvider() {
    static const ServiceDef<ConnectivityService> def(
        "connectivityService",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ConnectivityService>> {
            auto client = co_await scope.watch(cloudClientProvider());
            // The probe's timers are the cloud synchronisation's, so that tests can move them.
            std::shared_ptr<ReconciliationTiming> timing =
                co_await scope.read(reconciliationTimingProvider());
            auto service =
                std::make_shared<ConnectivityService>(std::move(client), *timing->timers);
            // The action also captures timing, which it does not use, to keep the object the
            // timers came from alive while the probe may use them.
            scope.onDispose([service, timing] { service->stop(); });
            service->start();
            co_return service;
        });
    return def;
}

const ServiceDef<ProfileCache>& profileCacheProvider() {
    static const ServiceDef<ProfileCache> def(
        "profileCache", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ProfileCache>> {
            co_return std::make_shared<ProfileCache>(co_await scope.watch(prefsProvider()));
        });
    return def;
}

const ServiceDef<OrderedJson>& cachedBranchesProvider() {
    static const ServiceDef<OrderedJson> def(
        "cachedBranches", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<OrderedJson>> {
            auto cache = co_await scope.watch(profileCacheProvider());
            co_return std::make_shared<OrderedJson>(cache->readBranches());
        });
    return def;
}

const ServiceDef<DateTime>& serverStartedAtProvider() {
    static const ServiceDef<DateTime> def(
        "serverStartedAt", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<DateTime>> {
            co_return std::make_shared<DateTime>(DateTime::now());
        });
    return def;
}

const ServiceDef<UptimeTicker>& uptimeTickerProvider() {
    static const ServiceDef<UptimeTicker> def(
        "uptimeTicker", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<UptimeTicker>> {
            auto ticker = std::make_shared<UptimeTicker>();
            scope.onDispose([ticker] { ticker->stop(); });
            co_return ticker;
        });
    return def;
}

const ServiceDef<bool>& taxIntegrationEnabledProvider() {
    static const ServiceDef<bool> def(
        "taxIntegrationEnabled", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<bool>> {
            std::shared_ptr<AuthService> auth;
            try {
                // The dependency is recorded before the value is awaited, so even when this
                // throws, a later rebuild of the auth service rebuilds the flag.
                auth = co_await scope.watch(authServiceProvider());
            } catch (...) {
                // A failed session holds no profile: the fiscal work stays off.
            }
            const auto profile = auth ? auth->profile() : std::nullopt;
            co_return std::make_shared<bool>(profile && profile->taxIntegrationEnabled);
        });
    return def;
}

const ServiceDef<LaunchAtStartup>& launchAtStartupProvider() {
    static const ServiceDef<LaunchAtStartup> def(
        "launchAtStartup", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<LaunchAtStartup>> {
            co_return std::make_shared<LaunchAtStartup>();
        });
    return def;
}

}  // namespace kelmor
