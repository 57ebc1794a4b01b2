// Delivery-aggregator orders the cloud queues for the branch: the cloud's order object as the
// branch's order, and a fresh copy merged over the stored one without losing what the kitchen
// already did.
#pragma once

#include "core/models/order.h"
#include "core/utils/json_fwd.h"

#include <string>

namespace kelmor {

class AggregatorOrderMapper {
public:
    // MapperRefusal for a status outside "NEW", "IN_PROGRESS", "READY", "COMPLETED",
    // "CANCELLED" (any letter case; a missing one too) and for an unknown source word.
    // DecodingError for a value of the wrong JSON kind, a missing "id", "createdAt" or line
    // id, and a time that does not read. The customer's phone is kept only for the branch's
    // own and Telegram orders.
    static Order fromCloudJson(const OrderedJson& json, const std::string& deviceId,
                               const std::string& orderNumber);

    // The fresh order under the stored order's cashier session; each fresh line that the
    // stored order already has keeps its fired and ready quantities, fired weight, kitchen
    // status and fire stamp. Lines the cloud no longer lists are dropped.
    static Order mergeIntoExisting(const Order& fresh, const Order& stored);
};

}  // namespace kelmor
