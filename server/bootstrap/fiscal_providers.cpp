#include "server/bootstrap/fiscal_providers.h"

#include "core/utils/logger.h"
#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/fiscal_contragents_actions.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "fiscal_client/shift_manager.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/fiscal/fiscal_block_state.h"
#include "server/fiscal/fiscal_module_probe.h"

#include <QPointer>

#include <exception>
#include <vector>

namespace kelmor {

namespace {
const Logger kLog{"fiscal_providers"};
}  // namespace

const ServiceDef<FiscalConfigService>& fiscalConfigServiceProvider() {
    static const ServiceDef<FiscalConfigService> def(
        "fiscalConfigService",
        [](ServiceScope&) -> QCoro::Task<std::shared_ptr<FiscalConfigService>> {
            co_return std::make_shared<FiscalConfigService>();
        });
    return def;
}

const ServiceDef<RahmatClient>& rahmatClientProvider() {
    static const ServiceDef<RahmatClient> def(
        "rahmatClient", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<RahmatClient>> {
            auto config = co_await scope.watch(fiscalConfigServiceProvider());
            auto client = std::make_shared<RahmatClient>(config->fiscalUrl());
            kLog.info("RahmatClient boot @ " + client->baseUrl());
            co_return client;
        });
    return def;
}

const ServiceDef<ShiftManager>& shiftManagerProvider() {
    static const ServiceDef<ShiftManager> def(
        "shiftManager", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ShiftManager>> {
            auto client = co_await scope.watch(rahmatClientProvider());
            auto config = co_await scope.watch(fiscalConfigServiceProvider());
            // The preferences live as long as the container: read, not watched.
            auto preferences = co_await scope.read(prefsProvider());
            co_return std::make_shared<ShiftManager>(std::move(client), std::move(config),
                                                     std::move(preferences));
        });
    return def;
}

const ServiceDef<FiscalContragentsActions>& fiscalContragentsActionsProvider() {
    static const ServiceDef<FiscalContragentsActions> def(
        "fiscalContragentsActions",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalContragentsActions>> {
            // The container owns the actions, so it outlives every call made here.
            ServiceContainer* c = &scope.container();
            co_return std::make_shared<FiscalContragentsActions>(
                [c] { return c->get(rahmatClientProvider()); },
                [c] { return c->get(fiscalConfigServiceProvider()); });
        });
    return def;
}

const ServiceDef<FiscalModuleProbe>& fiscalReachabilityProvider() {
    static const ServiceDef<FiscalModuleProbe> def(
        "fiscalReachability",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalModuleProbe>> {
            const bool taxIntegration = *co_await scope.watch(taxIntegrationEnabledProvider());
            // Never rebuilt: read, not watched.
            const auto actions = co_await scope.read(fiscalContragentsActionsProvider());
            ServiceContainer* c = &scope.container();
            auto probe = std::make_shared<FiscalModuleProbe>(
                [c] { return c->get(rahmatClientProvider()); },
                [c] { return c->get(fiscalConfigServiceProvider()); }, taxIntegration);
            const std::weak_ptr<FiscalModuleProbe> weak = probe;
            QObject::connect(actions.get(), &FiscalContragentsActions::refreshed, probe.get(),
                             [weak] {
                                 if (const auto p = weak.lock()) p->restart();
                             });
            scope.onDispose([probe] { probe->dispose(); });
            co_return probe;
        });
    return def;
}

namespace {

// The last known values of the two switches of fiscal sales, kept while their definitions
// are rebuilt: a reload must not lift a block for the moment it takes.
struct FiscalSwitches {
    bool taxIntegration = false;
    bool fiscalMandatory = true;  // while no configuration is loaded
};

}  // namespace

const ServiceDef<FiscalBlockState>& fiscalBlockStateProvider() {
    static const ServiceDef<FiscalBlockState> def(
        "fiscalBlockState",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalBlockState>> {
            auto preferences = co_await scope.watch(prefsProvider());
            auto bus = co_await scope.watch(eventBusProvider());
            ServiceContainer* c = &scope.container();

            auto switches = std::make_shared<FiscalSwitches>();
            if (const auto tax = c->peek(taxIntegrationEnabledProvider())) {
                switches->taxIntegration = *tax;
            }
            if (const auto config = c->peek(serverConfigProvider())) {
                switches->fiscalMandatory = config->fiscalMandatory;
            }
            auto state = std::make_shared<FiscalBlockState>(
                std::move(preferences), [switches] { return switches->taxIntegration; },
                [switches] { return switches->fiscalMandatory; },
                FiscalBlockState::announceOn(bus));
            state->loadPersisted();

            // Listening keeps the switches and the probe built, and tells of every rebuild.
            const QPointer<FiscalBlockState> follower(state.get());
            std::vector<ServiceContainer::ListenerId> listeners;
            listeners.push_back(c->listen<bool>(
                taxIntegrationEnabledProvider(),
                [switches, follower](std::shared_ptr<bool> tax, std::exception_ptr) {
                    switches->taxIntegration = tax && *tax;
                    if (follower) follower->reconsider();
                }));
            listeners.push_back(c->listen<ServerConfig>(
                serverConfigProvider(),
                [switches, follower](std::shared_ptr<ServerConfig> config, std::exception_ptr) {
                    if (config) switches->fiscalMandatory = config->fiscalMandatory;
                    if (follower) follower->reconsider();
                }));
            listeners.push_back(c->listen<FiscalModuleProbe>(
                fiscalReachabilityProvider(),
                [follower](std::shared_ptr<FiscalModuleProbe> probe, std::exception_ptr) {
                    if (follower) follower->followProbe(probe);
                }));
            state->followProbe(c->peek(fiscalReachabilityProvider()));
            scope.onDispose([c, listeners] {
                for (const ServiceContainer::ListenerId id : listeners)
                    c->unlisten(id);
            });
            co_return state;
        });
    return def;
}

}  // namespace kelmor
