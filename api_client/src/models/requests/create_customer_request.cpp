/*
 * Builds the new customer's body, in which the id, name and creation time always go and the other
 * keys only when set.
 */
#include "api_client/src/models/requests/create_customer_request.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson CreateCustomerRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "id", id);
    put(out, "name", name);
    // Absence alone drops a key: a set but empty phone is written as "".
    putIfSet(out, "phone", phone);
    putIfSet(out, "email", email);
    putIfSet(out, "address", address);
    putIfSet(out, "notes", notes);
    putIfSet(out, "customerGroup", customerGroup);
    put(out, "createdAt", createdAt);
    return out;
}

}  // namespace kelmor
