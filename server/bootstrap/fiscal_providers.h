// The fiscal services in the container: the module's identity (kept for the container's life),
// the Rahmat client on the local address, the fiscal shift manager, the operator's contragents
// actions, the module probe and the fiscal block state; the provider lookup, the fiscal queue,
// the OFD flush, sale receipts and their cloud report, the queue's counts and actions, the
// virtual-register serial, and the warm-up's fetch of the module's identity.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/rest/routes/fiscal_routes.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class FiscalBlockState;
class FiscalConfigService;
class FiscalContragentsActions;
class FiscalFlushSweeper;
class FiscalModuleProbe;
class FiscalOutboxActions;
class FiscalOutboxFlights;
class FiscalOutboxService;
class FiscalOutboxStatsSource;
class FiscalProvider;
class FiscalReceiptSyncService;
class RahmatClient;
class SaleReceiptService;
class ShiftManager;

// The local fiscal services listen on 127.0.0.1 always; the environment variables
// KELMOR_RAHMAT_PORT and KELMOR_FDS_PORT move their ports (tests, servers side by side).
std::string rahmatBaseUrl();  // "http://127.0.0.1:12346" by default
std::string fdsBaseUrl();     // "http://127.0.0.1:3449" by default

// The provider of a job's provider kind: "RAHMAT" the Rahmat provider; any other kind (also
// "FDS" while no FDS provider is built) is logged as unknown and served by the Rahmat
// provider. The same objects for the lookup's life.
struct FiscalProviderLookup {
    std::function<std::shared_ptr<FiscalProvider>(const std::string& kind)> providerFor;
};

// Marks the warm-up's fetch of the module's identity as done; it holds nothing.
struct FiscalBootstrapRun {};

// One for the life of the container, built without an identity, on rahmatBaseUrl().
const ServiceDef<FiscalConfigService>& fiscalConfigServiceProvider();
// The client of the configuration service's address; rebuilt with the configuration service.
const ServiceDef<RahmatClient>& rahmatClientProvider();
// Over the client, the configuration service and the preferences (where the open shift is
// kept); rebuilt with the client or the configuration service.
const ServiceDef<ShiftManager>& shiftManagerProvider();
// Reads the client and the configuration service from the container at each call; never
// rebuilt. Its refreshed() signal tells the module's watchers that the identity is new.
const ServiceDef<FiscalContragentsActions>& fiscalContragentsActionsProvider();
// The module probe: asks while somebody is connected to its results and the tax integration
// is on; a successful identity refresh makes it ask at once. Rebuilt with the tax-integration
// flag; disposing it stops it.
const ServiceDef<FiscalModuleProbe>& fiscalReachabilityProvider();
// The one block state: the kept module-fault block loaded, the tax-integration flag and the
// configuration's fiscalMandatory read live (the last known values while they are rebuilt),
// the probe's results followed, and every flip of the blocked flag announced on the event bus
// as "fiscal.blocked" or "fiscal.unblocked". Rebuilt with the preferences or the bus.
const ServiceDef<FiscalBlockState>& fiscalBlockStateProvider();

// Rebuilt with the configuration service or the Rahmat client.
const ServiceDef<FiscalProviderLookup>& fiscalProviderForProvider();
// Always "RAHMAT"; rebuilt with the configuration service.
const ServiceDef<std::string>& activeFiscalProviderKindProvider();
// What every fiscal queue service of the container shares (the attempts under way): one for
// the container's life.
const ServiceDef<FiscalOutboxFlights>& fiscalOutboxFlightsProvider();
// The fiscal queue over the database and the provider lookup, rebuilt with either. Its drain
// timer runs once the tax integration is on (at the build or later; turning it off stops
// nothing); a module fault it meets blocks sales through the block state, and a receipt it
// registers after its first report is reported to the cloud again. Disposing it stops the timer.
const ServiceDef<FiscalOutboxService>& fiscalOutboxServiceProvider();
// The OFD flush every 120 s over the active provider, started like the queue's timer; rebuilt
// with the provider lookup.
const ServiceDef<FiscalFlushSweeper>& fiscalFlushSweeperProvider();
// The cloud report of receipts over the cloud client; rebuilt with it.
const ServiceDef<FiscalReceiptSyncService>& fiscalReceiptSyncServiceProvider();
// Sale and refund receipts over the queue, the configuration service and the shift manager;
// the cloud report's service is taken as it is at each receipt (none until it is built).
const ServiceDef<SaleReceiptService>& saleReceiptServiceProvider();
// The queue's counts every 5 s while somebody listens (none with the tax integration off);
// rebuilt with the tax-integration flag or the database.
const ServiceDef<FiscalOutboxStatsSource>& fiscalOutboxStatsProvider();
// Counts, purges and the jobs held in doubt, through the database as it is at each call; never
// rebuilt. Each deletion or requeue makes the statistics source count again at once.
const ServiceDef<FiscalOutboxActions>& fiscalOutboxActionsProvider();
// The local virtual-register serial from the secure storage, none when none is stored.
const ServiceDef<std::optional<std::string>>& localVkSerialProvider();
// The warm-up step "fiscalBootstrap": with the tax integration on, asks the module for its
// identity once and keeps it; never fails. Rebuilt with the Rahmat client or the configuration
// service.
const ServiceDef<FiscalBootstrapRun>& fiscalBootstrapProvider();

// What the LAN server's fiscal routes are built from, each service watched (the server is
// rebuilt with it, the OFD flush included, which the routes do not call but keep running). A
// service that cannot be built is left out, and so are the routes.
QCoro::Task<FiscalRouteSources> fiscalRouteSources(ServiceScope& scope);

// The shutdown's "stop fiscal": stops the queue's drain timer and the OFD flush, then waits up
// to `wait` for the attempts under way to record their outcome. Never fails.
QCoro::Task<void> stopFiscal(ServiceContainer& container, std::chrono::milliseconds wait);

}  // namespace kelmor
