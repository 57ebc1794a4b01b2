/*
 * Builds both status bodies the same way, sending the caller's word unchanged and without checking
 * it against known statuses, even when empty.
 */
#include "api_client/src/models/requests/status_update_requests.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson UpdateReservationStatusRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "status", status);
    return out;
}

OrderedJson UpdateTableStatusRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "status", status);
    return out;
}

}  // namespace kelmor
