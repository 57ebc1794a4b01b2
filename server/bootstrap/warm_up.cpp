#include "server/bootstrap/warm_up.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/bootstrap/discovery_providers.h"
#include "server/bootstrap/fiscal_providers.h"
#include "server/bootstrap/print_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/service_container.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/sync_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/core/services/connectivity_service.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/sync/aggregator_order_poller.h"
#include "server/sync/cloud_ws_client.h"
#include "server/sync/dual_path_receiver.h"
#include "server/sync/outbox_drainer.h"
#include "server/sync/outbox_reconnect_service.h"
#include "server/sync/reconciliation_sweeper.h"

#include <QObject>
#include <QTimer>

#include <exception>

namespace kelmor {

namespace {
const Logger kWarmUpLog{"main"};
const Logger kRewarmLog{"branch_rewarm"};

QCoro::Task<void> reportBuild(std::string name, BranchRewarm::Factory factory) {
    const std::string line = "  " + name + ": ";
    try {
        const bool built = co_await factory();
        kRewarmLog.info(line + (built ? "tayyor" : "null (o'chiq)"));
    } catch (...) {
        kRewarmLog.severe(line + currentExceptionText());
    }
}

// Binds the LAN server again a while after its build failed, until a bind succeeds; the
// container's listener of the LAN server reports each result here.
class RestBindRetry {
public:
    explicit RestBindRetry(ServiceContainer& container) {
        timer_.setSingleShot(true);
        timer_.setInterval(kRestRetrySeconds * 1000);
        ServiceContainer* c = &container;
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [c] {
            if (!c->isDisposed()) c->invalidate(restServerControllerProvider());
        });
    }
    void failed() {
        failing_ = true;
        timer_.start();
    }
    // True once after a success that follows failures.
    bool recovered() { return std::exchange(failing_, false); }
    void stop() { timer_.stop(); }

private:
    QTimer timer_;
    bool failing_ = false;
};

const ServiceDef<RestBindRetry>& restBindRetryProvider() {
    static const ServiceDef<RestBindRetry> def(
        "restBindRetry", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<RestBindRetry>> {
            auto retry = std::make_shared<RestBindRetry>(scope.container());
            scope.onDispose([retry] { retry->stop(); });
            co_return retry;
        });
    return def;
}

// The LAN server stays built from here on: a configuration reload binds it again at once, and
// a failed bind is tried again on a timer. Once it binds after failures, the announcements are
// built again for it (they failed with it or announce a port no longer served).
QCoro::Task<void> keepRestServerBuilt(ServiceContainer* container) {
    std::shared_ptr<RestBindRetry> retry = co_await container->get(restBindRetryProvider());
    auto first = std::make_shared<bool>(true);
    std::weak_ptr<RestBindRetry> weakRetry = retry;
    container->listen<RestServerController>(
        restServerControllerProvider(),
        [container, weakRetry, first](std::shared_ptr<RestServerController>,
                                      std::exception_ptr error) {
            const bool warmUp = std::exchange(*first, false);
            auto retry = weakRetry.lock();
            if (!retry || container->isDisposed()) return;
            if (!error) {
                if (!retry->recovered()) return;
                container->invalidate(mdnsBroadcasterProvider());
                container->invalidate(udpDiscoveryResponderProvider());
                if (!container->peek(networkChangeWatcherProvider()))
                    container->invalidate(networkChangeWatcherProvider());
                return;
            }
            retry->failed();
            // The warm-up step reports the first failure itself.
            if (warmUp) return;
            try {
                std::rethrow_exception(error);
            } catch (...) {
                const std::string text = currentExceptionText();
                kWarmUpLog.warning("REST server bind failed (retry in " +
                                       std::to_string(kRestRetrySeconds) + "s): " + text,
                                   text);
            }
        });
    co_await container->get(restServerControllerProvider());
}

// A started step that keeps its service built, as the LAN server is: a configuration reload
// rebuilds it at once instead of on the next screen's use.
template <typename T>
WarmUpStep keptBuilt(ServiceContainer* container, const char* name, const ServiceDef<T>& def) {
    return WarmUpStep{name, [container, &def]() -> QCoro::Task<void> {
                          container->listen<T>(def, [](std::shared_ptr<T>, std::exception_ptr) {});
                          co_await container->get(def);
                      }};
}

template <typename T>
WarmUpStep built(ServiceContainer* container, const char* name, const ServiceDef<T>& def) {
    return WarmUpStep{name,
                      [container, &def]() -> QCoro::Task<void> { co_await container->get(def); }};
}
}  // namespace

QCoro::Task<void> WarmUp::runStep(WarmUpStep step) {
    try {
        co_await step.run();
    } catch (...) {
        const std::string error = currentExceptionText();
        kWarmUpLog.warning("warm-up step \"" + step.name +
                               "\" failed (will be retried lazily by UI): " + error,
                           error);
    }
}

QCoro::Task<void> WarmUp::run(std::vector<WarmUpStep> awaited, std::vector<WarmUpStep> started) {
    for (WarmUpStep& step : awaited)
        co_await runStep(std::move(step));
    for (WarmUpStep& step : started)
        runStep(std::move(step));
}

bool BranchRewarm::onConfigChanged(const std::optional<std::string>& branchId) {
    if (!branchId || branchId->empty()) return false;
    if (last_ == branchId) return false;
    last_ = branchId;
    kRewarmLog.info("filial tanlandi (" + *branchId + ") \u2014 fon servislari uyg'otilmoqda");
    for (const auto& [name, factory] : factories_)
        reportBuild(name, factory);
    return true;
}

QCoro::Task<void> warmUp(ServiceContainer& container) {
    ServiceContainer* c = &container;
    std::vector<WarmUpStep> awaited;
    awaited.push_back(WarmUpStep{"launchAtStartup", [c]() -> QCoro::Task<void> {
                                     auto launch = co_await c->get(launchAtStartupProvider());
                                     co_await launch->enableLaunchAtStartup();
                                 }});
    awaited.push_back(WarmUpStep{"rest", [c] { return keepRestServerBuilt(c); }});
    for (WarmUpStep& step : discoveryWarmUpSteps(c))
        awaited.push_back(std::move(step));

    std::vector<WarmUpStep> started;
    // Kept built: a configuration reload starts the new drainer at once.
    started.push_back(keptBuilt(c, "outboxDrainer", outboxDrainerProvider()));
    started.push_back(keptBuilt(c, "printDispatcher", printDispatcherProvider()));
    // Kept built: a reload (another interval, branch or device) starts the new scheduler at once.
    started.push_back(keptBuilt(c, "deltaPullScheduler", deltaPullSchedulerProvider()));
    // Writes that come from the cloud. Kept built: a configuration reload (another address, a
    // new device id, another branch) starts the new ones at once.
    started.push_back(keptBuilt(c, "aggregatorOrderPoller", aggregatorOrderPollerProvider()));
    started.push_back(keptBuilt(c, "cloudWsClient", cloudWsClientProvider()));
    started.push_back(keptBuilt(c, "dualPathReceiver", dualPathReceiverProvider()));
    started.push_back(built(c, "connectivity", connectivityServiceProvider()));
    // Kept built with the drainer it wakes: a reload rebuilds both at once.
    started.push_back(keptBuilt(c, "outboxReconnect", outboxReconnectServiceProvider()));
    // Kept built: a sign-in that turns the tax integration on reads the module's identity.
    started.push_back(keptBuilt(c, "fiscalBootstrap", fiscalBootstrapProvider()));
    started.push_back(built(c, "updaterScheduler", updaterSchedulerProvider()));

    co_await WarmUp::run(std::move(awaited), std::move(started));
    rewarmOnBranchSelected(container);
}

void rewarmOnBranchSelected(ServiceContainer& container) {
    ServiceContainer* c = &container;
    // The sweeper is kept built from its first build on: a configuration reload that keeps the
    // branch rebuilds it at once, so that its timers go on.
    auto sweeperKept = std::make_shared<bool>(false);
    BranchRewarm::Factory sweeper = [c, sweeperKept]() -> QCoro::Task<bool> {
        if (!*sweeperKept) {
            *sweeperKept = true;
            c->listen<ReconciliationSweeper>(
                reconciliationSweeperProvider(),
                [](std::shared_ptr<ReconciliationSweeper>, std::exception_ptr) {});
        }
        std::shared_ptr<ReconciliationSweeper> built =
            co_await c->get(reconciliationSweeperProvider());
        co_return built != nullptr;
    };
    // The branch's background services.
    BranchRewarm::Factory aggregatorPoller = [c]() -> QCoro::Task<bool> {
        std::shared_ptr<AggregatorOrderPoller> built =
            co_await c->get(aggregatorOrderPollerProvider());
        co_return built != nullptr;
    };
    BranchRewarm::Factory cloudWs = [c]() -> QCoro::Task<bool> {
        std::shared_ptr<CloudWsClient> built = co_await c->get(cloudWsClientProvider());
        co_return built != nullptr;
    };
    auto rewarm =
        std::make_shared<BranchRewarm>(std::vector<std::pair<std::string, BranchRewarm::Factory>>{
            {"aggregatorOrderPoller", std::move(aggregatorPoller)},
            {"reconciliationSweeper", std::move(sweeper)},
            {"cloudWsClient", std::move(cloudWs)}});
    container.listen<ServerConfig>(
        serverConfigProvider(), [rewarm](std::shared_ptr<ServerConfig> config, std::exception_ptr) {
            rewarm->onConfigChanged(config ? config->branchId : std::nullopt);
        });
    if (auto config = container.peek(serverConfigProvider()))
        rewarm->onConfigChanged(config->branchId);
}

}  // namespace kelmor
