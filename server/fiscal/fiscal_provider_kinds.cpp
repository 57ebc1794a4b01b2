/*
 * Picks between two provider objects that the caller already holds; nothing is created or stored
 * here, so the result is null if the chosen argument was null.
 */
#include "server/fiscal/fiscal_provider_kinds.h"

#include "core/utils/logger.h"
#include "local_db/src/dao/fiscal_outbox_dao.h"

namespace kelmor {

namespace {
// Under the name its lines have always had in the log.
const Logger kFiscalProviderKindsLog{"fiscal_providers"};
}  // namespace

std::string defaultFiscalProviderKind() {
    return std::string(db::fiscal_outbox::kProviderRahmat);
}

std::shared_ptr<FiscalProvider> fiscalProviderOfKind(const std::string& kind,
                                                     const std::shared_ptr<FiscalProvider>& rahmat,
                                                     const std::shared_ptr<FiscalProvider>& fds) {
    if (kind == db::fiscal_outbox::kProviderFds) return fds;
    // Only a warning: control falls through to the Rahmat return. An empty kind takes this path
    // too, and is logged on every call.
    if (kind != db::fiscal_outbox::kProviderRahmat) {
        kFiscalProviderKindsLog.warning("noma'lum fiskal provider \"" + kind +
                                        "\" — RAHMAT ishlatiladi");
    }
    return rahmat;
}

}  // namespace kelmor
