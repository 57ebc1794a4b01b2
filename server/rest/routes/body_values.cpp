/*
 * Lets a route go without a body, deciding by the "content-length" header alone before any JSON is
 * parsed.
 */
#include "server/rest/routes/body_values.h"

#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

namespace kelmor {

OrderedJson readOptionalJsonBody(const HttpRequest& request) {
    const std::optional<std::string> length = request.header("content-length");
    if (!length || *length == "0") return OrderedJson::object();
    return readJsonBody(request);
}

}  // namespace kelmor
