/*
 * Builds the status body, which shrinks to the single key "status" when there is no reason, time
 * or recall.
 */
#include "api_client/src/models/requests/update_order_status_request.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson UpdateOrderStatusRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "status", status);
    putIfSet(out, "cancellationReason", cancellationReason);
    // The time goes out in UTC with milliseconds.
    putIfSet(out, "occurredAt", occurredAt);
    if (recall) put(out, "recall", true);
    return out;
}

}  // namespace kelmor
