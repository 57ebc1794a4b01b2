// Cash put into or taken out of a session's drawer outside sales, under
// "/api/v1/pos/cash-movements" (CashMovementService), and the active kinds of cash movement
// under "/api/v1/pos/cash-movement-types".
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class CashMovementService;

// POST "/", GET "/session/<sessionId>".
Router buildCashMovementsRouter(std::shared_ptr<CashMovementService> movements);
// GET "/".
Router buildCashMovementTypesRouter(std::shared_ptr<CashMovementService> movements);

}  // namespace kelmor
