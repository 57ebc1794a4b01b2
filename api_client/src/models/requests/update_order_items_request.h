// The body that replaces an order's lines in the cloud, with the order-level values that
// travel with an item change (note, discount, who allowed it, why lines were removed).
#pragma once

#include "api_client/src/models/requests/create_order_item_request.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct UpdateOrderItemsRequest {
    std::vector<CreateOrderItemRequest> items;
    std::optional<std::string> notes;
    std::optional<double> discountPercent;
    std::optional<double> discountAmount;
    std::optional<std::string> authorizedByEmployeeId;
    std::optional<std::string> cancellationReason;

    // "items" first and always; the others when set, in the order above.
    OrderedJson toJson() const;
};

}  // namespace kelmor
