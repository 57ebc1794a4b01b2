// The JSON body of a route whose body may be left out, and the readers of its single values
// (server/core/json_fields.h), which refuse a value of the wrong type with 400.
#pragma once

#include "core/utils/json_fwd.h"
#include "server/core/json_fields.h"
#include "server/rest/http_request.h"

namespace kelmor {

// The body of a route whose body may be left out: an empty object when "content-length" is
// absent or exactly "0", otherwise the required JSON object of readJsonBody.
OrderedJson readOptionalJsonBody(const HttpRequest& request);

}  // namespace kelmor
