// The edit leases of orders under "/api/v1/pos/orders" (OrderLockService): a terminal takes the
// lease of an order while its user edits it, keeps it alive with heartbeats and gives it back.
// The orders router gets every request these routes do not serve.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class OrderLockService;

struct LockRoutesDeps {
    bool forceCloseOrders = false;  // whether "force" may take a live lease over
    std::shared_ptr<OrderLockService> locks;
};

// POST "/<id>/lock", POST "/<id>/lock/heartbeat", DELETE "/<id>/lock".
Router buildLocksRouter(LockRoutesDeps deps);

}  // namespace kelmor
