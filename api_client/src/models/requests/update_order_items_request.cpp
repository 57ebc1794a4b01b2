/*
 * Builds the line-replacing body, with itemsJson producing the lines and the order-level values
 * following when set.
 */
#include "api_client/src/models/requests/update_order_items_request.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson UpdateOrderItemsRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    // An empty list is sent as [], not left out.
    out["items"] = itemsJson(items);
    putIfSet(out, "notes", notes);
    // Percent and amount are independent here: if both are set, both are sent.
    putIfSet(out, "discountPercent", discountPercent);
    putIfSet(out, "discountAmount", discountAmount);
    putIfSet(out, "authorizedByEmployeeId", authorizedByEmployeeId);
    putIfSet(out, "cancellationReason", cancellationReason);
    return out;
}

}  // namespace kelmor
