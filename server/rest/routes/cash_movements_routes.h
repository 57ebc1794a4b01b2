// Cash put into or taken out of a session's drawer outside sales, under
// "/api/v1/pos/cash-movements": recorded once per idempotency key with its outbox entry in one
// transaction, and listed per session; and the active kinds of cash movement under
// "/api/v1/pos/cash-movement-types".
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class EventBus;
namespace db {
class AppDatabase;
}

struct CashMovementsRoutesDeps {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> eventBus;
};

// POST "/", GET "/session/<sessionId>".
Router buildCashMovementsRouter(CashMovementsRoutesDeps deps);
// GET "/".
Router buildCashMovementTypesRouter(std::shared_ptr<db::AppDatabase> database);

}  // namespace kelmor
