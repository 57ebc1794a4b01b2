// The cashier sessions under "/api/v1/pos/sessions" (CashierSessionService): open one on a
// terminal, list the open ones and the device's last closed one with their live totals, and
// close one with its counted cash.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class CashierSessionService;

// GET "/active", POST "/open", GET "/last-closed", POST "/<id>/close".
Router buildSessionsRouter(std::shared_ptr<CashierSessionService> sessions);

}  // namespace kelmor
