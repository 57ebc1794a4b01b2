// CORS: answers every preflight (OPTIONS, any path) at once and adds the CORS headers to every
// other answer, so browser-based terminals may call the API from any origin.
#pragma once

#include "server/rest/middleware/middleware.h"

namespace kelmor {

Middleware corsMiddleware();

// Sets the five CORS headers, replacing headers of the same names.
void addCorsHeaders(HttpHeaders& headers);

}  // namespace kelmor
