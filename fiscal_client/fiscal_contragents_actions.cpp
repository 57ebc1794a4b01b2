/*
 * Fetches the module's contragents through a client and stores them in the configuration service,
 * all in one coroutine that can outlive the object that started it.
 */
#include "fiscal_client/fiscal_contragents_actions.h"

#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/rahmat/rahmat_client.h"

#include <QPointer>

namespace kelmor {

FiscalContragentsActions::FiscalContragentsActions(ClientSource client, ConfigSource config)
    : client_(std::move(client)), config_(std::move(config)) {}

QCoro::Task<std::optional<RahmatContragentInfo>> FiscalContragentsActions::refresh() {
    // The container may dispose of this object while the module is being asked.
    const QPointer<FiscalContragentsActions> self(this);
    // Copies in the coroutine frame, since the members die with the object while a lookup may
    // still be suspended.
    const ClientSource clientSource = client_;
    const ConfigSource configSource = config_;
    const std::shared_ptr<RahmatClient> client = co_await clientSource();
    const std::shared_ptr<FiscalConfigService> config = co_await configSource();
    const RahmatResponse<RahmatContragentInfo> response = co_await client->getContragents(true);
    if (!response.success || !response.data) co_return std::nullopt;
    config->setContragents(*response.data);
    // The identity is stored even if this object is gone; only the signal needs it alive.
    if (self) emit self->refreshed();
    co_return response.data;
}

}  // namespace kelmor
