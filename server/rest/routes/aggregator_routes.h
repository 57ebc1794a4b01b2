// GET "/orders" under "/api/v1/pos/aggregator": the delivery aggregator's bookkeeping of the
// orders it brought (aggregator, external id, courier, queue time). Read-only.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class OrderReads;

// Paths relative to the mount point "/api/v1/pos/aggregator".
Router buildAggregatorRouter(std::shared_ptr<OrderReads> orders);

}  // namespace kelmor
