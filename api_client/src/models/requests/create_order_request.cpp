/*
 * Builds the order-creating body from the order's own values, then has itemsJson turn each line
 * into an object through its toJson.
 */
#include "api_client/src/models/requests/create_order_request.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson CreateOrderRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "id", id);
    put(out, "orderType", orderType);
    putIfSet(out, "tableId", tableId);
    putIfSet(out, "reservationId", reservationId);
    put(out, "cashierSessionId", cashierSessionId);
    put(out, "employeeId", employeeId);
    putIfSet(out, "guestCount", guestCount);
    putIfSet(out, "customerId", customerId);
    putIfSet(out, "customerName", customerName);
    putIfSet(out, "customerPhone", customerPhone);
    putIfSet(out, "customerAddress", customerAddress);
    putIfSet(out, "notes", notes);
    putIfSet(out, "label", label);
    putIfSet(out, "discountAmount", discountAmount);
    putIfSet(out, "deliveryFee", deliveryFee);
    putIfSet(out, "displayNumber", displayNumber);
    // Converted to UTC: 12:00 at an offset of +5 hours is sent as 07:00.
    put(out, "createdAt", createdAt);
    put(out, "updatedAt", updatedAt);
    // An order without lines still gets an empty array. A NaN price in one line throws out of the
    // whole call.
    out["items"] = itemsJson(items);
    return out;
}

}  // namespace kelmor
