/*
 * Builds the closing body, in which the counted cash always appears and the other keys only when
 * set.
 */
#include "api_client/src/models/requests/close_session_request.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson CloseSessionRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "actualCash", actualCash);
    putIfSet(out, "notes", notes);
    // A set 0.0 is still written; only an absent value drops the key.
    putIfSet(out, "leftInDrawer", leftInDrawer);
    putIfSet(out, "closedAt", closedAt);
    return out;
}

}  // namespace kelmor
