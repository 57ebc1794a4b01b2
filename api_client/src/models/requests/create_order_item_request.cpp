/*
 * Writes one order line as an object, and is called for each line by itemsJson when an order's
 * create or items body is built.
 */
#include "api_client/src/models/requests/create_order_item_request.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson CreateOrderItemRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "productId", productId);
    put(out, "productName", productName);
    // An integer count goes out as 2, while the price below is a real and goes out as 150.0.
    put(out, "quantity", quantity);
    put(out, "unitPrice", unitPrice);
    putIfSet(out, "notes", notes);
    putIfSet(out, "variantId", variantId);
    put(out, "selectedModifierIds", selectedModifierIds);
    put(out, "takeaway", takeaway);
    putIfSet(out, "guestNo", guestNo);
    // An absent weight drops the key, whereas a set 0.0 is sent.
    putIfSet(out, "weight", weight);
    put(out, "weighPending", weighPending);
    putIfSet(out, "comboId", comboId);
    putIfSet(out, "comboInstanceId", comboInstanceId);
    putIfSet(out, "comboName", comboName);
    putIfSet(out, "comboSlotId", comboSlotId);
    putIfSet(out, "listPrice", listPrice);
    return out;
}

}  // namespace kelmor
