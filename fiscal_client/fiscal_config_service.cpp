/*
 * Keeps the contragents and the service address in memory; setContragents replaces the whole
 * value, so no field of the earlier one survives.
 */
#include "fiscal_client/fiscal_config_service.h"

#include "core/utils/logger.h"
#include "fiscal_client/rahmat/rahmat_client.h"

namespace kelmor {

namespace {
const Logger kLog{"fiscal_config"};
}  // namespace

void FiscalConfigService::setContragents(RahmatContragentInfo info) {
    // Logged first, because info is moved from on the next line.
    kLog.fine("contragents updated (terminalId=" + info.moduleGnkTerminalId + ")");
    contragents_ = std::move(info);
}

FiscalConfigService::FiscalConfigService()
    : FiscalConfigService(std::string(RahmatClient::kDefaultBaseUrl)) {}

FiscalConfigService::FiscalConfigService(std::string fiscalUrl)
    : fiscalUrl_(std::move(fiscalUrl)) {}

}  // namespace kelmor
