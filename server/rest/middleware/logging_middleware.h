// Outermost stage: gives each request an id ("X-Request-Id") and logs one line per request.
#pragma once

#include "server/rest/middleware/middleware.h"

#include <string>
#include <string_view>

namespace kelmor {

Middleware loggingMiddleware();

// Whether a client's "X-Request-Id" may be used as ours: 1 to 64 letters, digits, ".", "_" or
// "-". Anything else could forge log lines, so a new id is made instead.
bool isAcceptableRequestId(std::string_view id);

// The first 8 characters of a new UUID version 4.
std::string newRequestId();

}  // namespace kelmor
