/*
 * Builds the session-opening body, adding the accounting day and shift number only when present.
 */
#include "api_client/src/models/requests/open_session_request.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson OpenSessionRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "id", id);
    put(out, "employeeId", employeeId);
    put(out, "openingCash", openingCash);
    put(out, "deviceId", deviceId);
    put(out, "openedAt", openedAt);
    // Converting to UTC would shift the day: midnight of 1 March at +5 hours is 19:00 on 28
    // February.
    putDayIfSet(out, "accountingDate", accountingDate);
    if (!shiftNumber.empty()) put(out, "shiftNumber", shiftNumber);
    return out;
}

}  // namespace kelmor
