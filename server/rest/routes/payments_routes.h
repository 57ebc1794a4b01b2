// The terminals' payments under "/api/v1/pos/payments": a payment recorded against an order
// (PaymentService) and the payments of one order.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class PaymentService;

struct PaymentsRoutesDeps {
    // The till may close anyone's order: the ownership check and the closer let it through.
    bool forceCloseOrders = false;
    std::shared_ptr<PaymentService> payments;
};

// POST "/", GET "/order/<orderId>".
Router buildPaymentsRouter(PaymentsRoutesDeps deps);

}  // namespace kelmor
