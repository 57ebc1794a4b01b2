// The cashier sessions under "/api/v1/pos/sessions": open one on a terminal (adopting the open
// orders that have no session), list the open ones and the device's last closed one with their
// live totals, and close one with its counted cash, then reconcile with the cloud once.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class EventBus;
class PaidOrderCloser;
class ProfileCache;
class ReconciliationSweeper;
namespace db {
class AppDatabase;
}

struct SessionsRoutesDeps {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> eventBus;
    // Completes the paid orders the close policy kept open when their session closes.
    std::shared_ptr<PaidOrderCloser> paidOrderCloser;
    // The branch's POS settings: the accounting day end and the service mode.
    std::shared_ptr<const ProfileCache> profileCache;
    // None while no branch is selected: a close then runs no reconciliation.
    std::shared_ptr<ReconciliationSweeper> reconciliationSweeper;
};

// GET "/active", POST "/open", GET "/last-closed", POST "/<id>/close".
Router buildSessionsRouter(SessionsRoutesDeps deps);

}  // namespace kelmor
