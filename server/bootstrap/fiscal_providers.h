// The fiscal module's services in the container: the module's identity (kept for the
// container's life), the Rahmat client on the fixed local address, the fiscal shift manager and
// the operator's contragents actions.
#pragma once

#include "server/bootstrap/service_container.h"

namespace kelmor {

class FiscalConfigService;
class FiscalContragentsActions;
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

}  // namespace kelmor
