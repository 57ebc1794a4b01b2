// POST "/<id>/returns" of the orders router: a return (refund) of some or all lines of a
// completed order (OrderReturnService).
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class OrderReturnService;

Handler buildOrderReturnsHandler(std::shared_ptr<OrderReturnService> returns);

}  // namespace kelmor
