// The terminals' order routes under "/api/v1/pos/orders": list and read orders, create one,
// change its status, replace its items, patch single fields, record a return and send it to
// the kitchen. Every write goes through the one order write service of the route table.
#pragma once

#include "server/features/kitchen/kitchen_fire.h"
#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class OrderReads;
class OrderReturnService;
class OrderWriteService;

struct OrdersRoutesDeps {
    bool forceCloseOrders = false;  // status changes close orders whatever their lock and owner
    std::shared_ptr<OrderWriteService> orderWrites;
    std::shared_ptr<OrderReads> orderReads;
    std::shared_ptr<OrderReturnService> orderReturns;
    // This route table's own; without one "/fire" answers 503 and the cancellation tickets of
    // cancelled orders and removed lines are not printed.
    std::shared_ptr<KitchenFire> kitchenFire;
};

// Paths relative to the mount point; the lock router is offered each request first.
Router buildOrdersRouter(OrdersRoutesDeps deps);

}  // namespace kelmor
