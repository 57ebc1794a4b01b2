/*
 * Turns one cash movement into its body, leaving out the note and the performer when they are not
 * set.
 */
#include "api_client/src/models/requests/create_cash_movement_request.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson CreateCashMovementRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "id", id);
    put(out, "cashierSessionId", cashierSessionId);
    put(out, "movementTypeId", movementTypeId);
    // Written as given, sign included; a NaN or infinity throws EncodingError and no body is
    // returned.
    put(out, "amount", amount);
    putIfSet(out, "note", note);
    put(out, "occurredAt", occurredAt);
    putIfSet(out, "performedBy", performedBy);
    return out;
}

}  // namespace kelmor
