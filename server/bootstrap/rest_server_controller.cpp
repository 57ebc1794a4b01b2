#include "server/bootstrap/rest_server_controller.h"

#include "api_client/src/endpoints/menu_endpoint.h"
#include "core/enums/enum_traits.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "printing/src/logo/footer_logo_notifier.h"
#include "printing/src/logo/receipt_logo_notifier.h"
#include "printing/src/model/printer_config.h"
#include "printing/src/template/receipt_template_store.h"
#include "server/auth/cloud_auth_service.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/fiscal_providers.h"
#include "server/bootstrap/print_providers.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/sync_providers.h"
#include "server/core/async_latch.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/features/employees/pin_lookup_prefix.h"
#include "server/features/kitchen/kitchen_fire_service.h"

#include <nlohmann/json.hpp>

#include <QTimer>

#include <exception>
#include <utility>

namespace kelmor {

namespace {
const Logger kRestServerControllerLog{"rest.server"};

QCoro::Task<void> stopAndRelease(std::shared_ptr<RestServer> server) {
    try {
        co_await server->stop();
    } catch (...) {
        kRestServerControllerLog.warning("stopping the REST server failed", currentExceptionText());
    }
}

// The fiscal module's identity read for a tax integration the sign-in turned on; opens the
// latch when done, whatever came of it.
QCoro::Task<void> readFiscalIdentity(ServiceContainer* c, std::shared_ptr<AsyncLatch> done) {
    try {
        QCoro::Task<std::shared_ptr<FiscalBootstrapRun>> reading =
            c->get(fiscalBootstrapProvider());
        co_await std::move(reading);
    } catch (...) {
        kRestServerControllerLog.warning("the fiscal identity after the sign-in",
                                         currentExceptionText());
    }
    done->open();
}

// As the window's sign-in ends: the session is handed out again, so that whoever follows it
// (the fiscal routes' switch, the window's gate) takes up the new profile. Answered once the
// switch is rebuilt and the fiscal module told its identity, so that a sale may follow at once;
// a module that does not answer holds the sign-in's answer a few seconds at most.
QCoro::Task<void> reloadSessionAfterSignIn(ServiceContainer* c) {
    if (c->isDisposed()) co_return;
    c->invalidate(authServiceProvider());
    QCoro::Task<std::shared_ptr<bool>> rebuilding = c->get(taxIntegrationEnabledProvider());
    co_await std::move(rebuilding);
    auto identity = std::make_shared<AsyncLatch>();
    QTimer::singleShot(std::chrono::seconds(3), identity.get(), [identity] { identity->open(); });
    readFiscalIdentity(c, identity);
    QCoro::Task<void> waiting = identity->wait();
    co_await std::move(waiting);
}

// The server of a build the container dropped, waiting for the next build to take its
// listener over; lives as long as the container.
struct LanListenerHandover {
    std::shared_ptr<RestServer> previous;
};

const ServiceDef<LanListenerHandover>& lanListenerHandoverSlot() {
    static const ServiceDef<LanListenerHandover> def(
        "lanListenerHandover",
        [](ServiceScope&) -> QCoro::Task<std::shared_ptr<LanListenerHandover>> {
            co_return std::make_shared<LanListenerHandover>();
        });
    return def;
}

// How long a dropped server answers while no rebuild takes its listener over.
constexpr std::chrono::seconds kHandoverWait{3};

}  // namespace

void stopDetached(std::shared_ptr<RestServer> server) {
    if (server) stopAndRelease(std::move(server));
}

QCoro::Task<std::shared_ptr<RestServerController>>
RestServerController::build(ServiceScope& scope, std::function<void(RestServer&)> prepare) {
    RestServerDeps deps;
    deps.config = co_await scope.watch(serverConfigProvider());
    deps.database = co_await scope.watch(databaseProvider());
    deps.tokenStorage = co_await scope.watch(tokenStorageProvider());
    // Read at each request and not watched: the session is rebuilt with the cloud client, and
    // its start-up may wait for the cloud, which the LAN server never does.
    ServiceContainer* c = &scope.container();
    deps.currentProfile = [c]() -> std::optional<ProfileDto> {
        if (auto auth = c->peek(authServiceProvider())) return auth->profile();
        if (auto session = c->peek(cloudAuthServiceProvider())) return session->profile();
        return std::nullopt;
    };
    deps.connectionRegistry = co_await scope.watch(connectionRegistryProvider());
    deps.profileCache = co_await scope.watch(profileCacheProvider());
    deps.pinRateLimiter = co_await scope.watch(pinRateLimiterProvider());
    deps.rateLimiter = co_await scope.watch(rateLimiterProvider());
    deps.idempotencyStore = co_await scope.watch(idempotencyStoreProvider());
    deps.startTime = *co_await scope.read(serverStartedAtProvider());
    deps.eventBus = co_await scope.watch(eventBusProvider());
    // Its tickets reach the printers through the print dispatcher service listening on the bus.
    deps.kitchenFire = kitchenFireFactory(deps.database, deps.eventBus);
    deps.outboxStats = co_await scope.watch(outboxStatsProvider());
    deps.outboxDrainerState = [c] { return currentOutboxDrainerState(*c); };
    // Asked at each request: the sweeper exists only while a branch is selected and is rebuilt
    // with every configuration reload, after this server was built.
    deps.reconciliationSweeper = [c] { return currentReconciliationSweeper(*c); };
    // The drainer's clock: a test that moves it sees overdue entries age with it.
    const std::shared_ptr<ReconciliationTiming> timing =
        co_await scope.read(reconciliationTimingProvider());
    deps.syncClock = timing->clock;
    // Variant lookups ask the cloud's menu; building the client waits for no network.
    std::shared_ptr<CloudClient> cloud = co_await scope.watch(cloudClientProvider());
    deps.menuEndpoint = std::make_shared<MenuEndpoint>(std::move(cloud));
    // The printers and their queues as the print dispatcher has them at each request; not
    // built yet (warm-up builds it after the LAN server): none.
    deps.metrics.printers = [c]() -> std::vector<PrinterGauge> {
        std::vector<PrinterGauge> gauges;
        if (auto printing = c->peek(printDispatcherProvider())) {
            for (const PrinterConfig& printer : printing->printers())
                gauges.push_back({printer.id, printer.name, std::string(enumName(printer.role))});
        }
        return gauges;
    };
    deps.metrics.queueDepths = [c]() -> std::map<std::string, std::int64_t> {
        auto printing = c->peek(printDispatcherProvider());
        return printing ? printing->queueDepths() : std::map<std::string, std::int64_t>{};
    };
    // The cloud WebSocket's gauge: the client of the moment, none while no address is set.
    deps.metrics.cloudWsState = [c] { return currentCloudWsStatus(*c); };
    deps.loginRateLimiter = co_await scope.watch(loginRateLimiterProvider());
    deps.pinChecks = co_await scope.watch(pinCheckPoolProvider());
    const auto secure = co_await scope.watch(secureStorageProvider());
    deps.pinLookupPrefix = co_await readPinLookupPrefix(*secure);
    // Built on a sign-in's first use: a sign-in needs the cloud anyway.
    deps.authService = [c] { return c->get(authServiceProvider()); };
    deps.signedIn = [c] { return reloadSessionAfterSignIn(c); };
    std::shared_ptr<PersistentReceiptTemplateStore> templates =
        co_await scope.watch(receiptTemplateStoreProvider());
    deps.receiptTemplateLoader = [templates](PrintJobType type) { return templates->load(type); };
    // The logos as the print dispatcher keeps them; not built yet: not ready.
    deps.receiptLogos.receiptLogo = [c]() -> LogoSnapshot {
        auto logo = c->peek(receiptLogoProvider());
        if (!logo) return {};
        const ReceiptLogo& state = logo->state();
        return {state.bits ? std::make_shared<const OrderedJson>(state.bits->toJson()) : nullptr,
                state.ready};
    };
    deps.receiptLogos.footerLogo = [c]() -> LogoSnapshot {
        auto logo = c->peek(footerLogoProvider());
        if (!logo) return {};
        const FooterLogo& state = logo->state();
        return {state.bits ? std::make_shared<const OrderedJson>(state.bits->toJson()) : nullptr,
                state.loaded};
    };

    deps.fiscal = co_await fiscalRouteSources(scope);

    std::shared_ptr<LanListenerHandover> handover = co_await scope.read(lanListenerHandoverSlot());
    auto controller = std::make_shared<RestServerController>(std::make_shared<RestServer>(deps));
    if (prepare) prepare(*controller->server());
    std::weak_ptr<RestServerController> weak = controller;
    auto server = controller->server();
    ServiceContainer* container = &scope.container();
    scope.onDispose([weak, server, handover, container] {
        if (auto c = weak.lock()) c->takeServer();
        if (container->isDisposed() || !server->isRunning()) {
            stopDetached(server);
            return;
        }
        // A rebuild (a configuration reload) takes the listener over, so that the port never
        // goes unanswered; until then this server answers. Stopped if no rebuild comes.
        handover->previous = server;
        QTimer::singleShot(kHandoverWait, [server] {
            if (server->isRunning()) stopDetached(server);
        });
    });
    std::shared_ptr<RestServer> previous = std::exchange(handover->previous, nullptr);
    std::exception_ptr failure;
    try {
        co_await server->start(previous);
    } catch (...) {
        failure = std::current_exception();
    }
    // Its listener is this server's now, or this one listens elsewhere: its hub stops.
    if (previous) stopDetached(previous);
    if (failure) std::rethrow_exception(failure);
    co_return controller;
}

QCoro::Task<std::shared_ptr<RestServerController>>
RestServerController::restart(ServiceContainer& container) {
    if (auto current = container.peek(restServerControllerProvider())) {
        if (auto server = current->takeServer()) co_await server->stop();
    }
    container.invalidate(restServerControllerProvider());
    co_return co_await container.get(restServerControllerProvider());
}

}  // namespace kelmor
