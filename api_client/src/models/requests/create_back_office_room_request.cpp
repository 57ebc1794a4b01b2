/*
 * Builds a body whose single key is always written, so an empty name goes out as "".
 */
#include "api_client/src/models/requests/create_back_office_room_request.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson CreateBackOfficeRoomRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "name", name);
    return out;
}

}  // namespace kelmor
