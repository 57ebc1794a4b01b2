// The fiscal entry points under "/local/fiscal/" (absolute paths, mounted at "/"): fiscalise a
// sale or a refund, open and close the module's fiscal shift, read the fiscal state, lift a
// module-fault block, fetch the module's identity, purge the fiscal queue, and the FDS drive's
// state and pairing. They answer their own refusals as plain JSON {"error": …}; every route
// first asks the tenant's tax-integration flag.
#pragma once

#include "core/utils/date_time.h"
#include "server/rest/router.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class FdsClient;
class FdsSecretStore;
class FiscalBlockGate;
class FiscalConfigService;
class FiscalOutboxAccess;
class FiscalSales;
class RahmatClient;
class ShiftManager;

struct FiscalRouteSources {
    // The tenant's tax-integration flag, read at every request; none: off. Awaited, because
    // right after a start (or a sign-in) the session may not have been read yet: a request
    // then waits for the flag rather than being refused as if the integration were off.
    std::function<QCoro::Task<bool>()> taxIntegrationEnabled;
    std::shared_ptr<FiscalBlockGate> blockState;
    std::shared_ptr<FiscalConfigService> config;
    std::shared_ptr<RahmatClient> rahmatClient;
    std::shared_ptr<ShiftManager> shifts;
    std::shared_ptr<FiscalSales> sales;
    std::shared_ptr<FiscalOutboxAccess> outbox;
    // "VK-" and 12 hexadecimal digits, none when none is stored.
    std::optional<std::string> localVkSerial;
    // The FDS drive's client and key store; the FDS routes answer 503 without either.
    std::shared_ptr<FdsClient> fdsClient;
    std::shared_ptr<FdsSecretStore> fdsSecrets;
    // Whether an FDS binding is under way; made by buildFiscalRouter when not given.
    std::shared_ptr<bool> fdsLockBusy;

    // Every service the routes call is there; otherwise they are not mounted at all.
    bool complete() const {
        return blockState && config && rahmatClient && shifts && sales && outbox;
    }
};

// GET "/local/fiscal/status", POST "/local/fiscal/unblock", DELETE "/local/fiscal/outbox",
// GET "/local/fiscal/contragents", GET "/local/fiscal/fds/status", POST "/local/fiscal/fds/lock",
// POST "/local/fiscal/shift/open", POST "/local/fiscal/shift/close", POST "/local/fiscal/sale",
// POST "/local/fiscal/refund".
Router buildFiscalRouter(FiscalRouteSources sources);

// The compact local date-time of a fiscal reference: year unpadded, then month, day, hour,
// minute and second as two digits each ("20240301100509").
std::string compactFiscalDateTime(const DateTime& localTime);

}  // namespace kelmor
