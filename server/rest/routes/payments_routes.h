// The terminals' payments under "/api/v1/pos/payments": a payment recorded against an order
// (with its debt charge for a sale on credit) and queued for the cloud in one transaction,
// announced, then handed to the paid-order closer; and the payments of one order.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class EventBus;
class PaidOrderCloser;
namespace db {
class AppDatabase;
}

struct PaymentsRoutesDeps {
    // The till may close anyone's order: the ownership check and the closer let it through.
    bool forceCloseOrders = false;
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> eventBus;
    // The route table's one closer, shared with the orders and sessions routes.
    std::shared_ptr<PaidOrderCloser> paidOrderCloser;
};

// POST "/", GET "/order/<orderId>".
Router buildPaymentsRouter(PaymentsRoutesDeps deps);

}  // namespace kelmor
