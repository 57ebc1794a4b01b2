#include "server/bootstrap/fiscal_providers.h"

#include "core/utils/logger.h"
#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/fiscal_contragents_actions.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "fiscal_client/shift_manager.h"
#include "server/bootstrap/shell_providers.h"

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

}  // namespace kelmor
