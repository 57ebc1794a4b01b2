/*
 * Builds the reservation body, in which only the guest's email and the notes can be left out.
 */
#include "api_client/src/models/requests/create_reservation_request.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson CreateReservationRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "id", id);
    // No tables gives an empty array, not a missing key.
    put(out, "tableIds", tableIds);
    put(out, "guestName", guestName);
    put(out, "guestPhone", guestPhone);
    putIfSet(out, "guestEmail", guestEmail);
    put(out, "partySize", partySize);
    put(out, "reservedAt", reservedAt);
    put(out, "duration", duration);
    putIfSet(out, "notes", notes);
    // An integer member, so 50 is written as 50, unlike the real sums of other bodies, which would
    // show 50.0.
    put(out, "deposit", deposit);
    put(out, "deviceId", deviceId);
    put(out, "createdAt", createdAt);
    return out;
}

}  // namespace kelmor
