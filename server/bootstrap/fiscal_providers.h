// The fiscal module's services in the container: the module's identity (kept for the
// container's life), the Rahmat client on the fixed local address, the fiscal shift manager,
// the operator's contragents actions, the module probe and the fiscal block state.
#pragma once

#include "server/bootstrap/service_container.h"

namespace kelmor {

class FiscalBlockState;
class FiscalConfigService;
class FiscalContragentsActions;
class FiscalModuleProbe;
class RahmatClient;
class ShiftManager;

// One for the life of the container, built without an identity.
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

}  // namespace kelmor
