/*
 * Builds three one-key bodies whose key is written whatever the value, so that clearing a field
 * can be told to the cloud.
 */
#include "api_client/src/models/requests/order_field_requests.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson UpdateOrderNotesRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "notes", notes);
    return out;
}

OrderedJson UpdateOrderLabelRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    // Null is written by hand, since putIfSet would drop the key and leave an empty object.
    out["label"] = label ? OrderedJson(*label) : OrderedJson(nullptr);
    return out;
}

OrderedJson UpdateOrderGuestsRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "guestCount", guestCount);
    return out;
}

}  // namespace kelmor
