// Per-client request limit: one token per request from the client's bucket, 429 when empty.
// The client is its "X-Device-Id", else its address. Requests from this machine and the
// "/health" and "/ready" probes are never limited.
#pragma once

#include "server/core/services/rate_limiter.h"
#include "server/rest/middleware/middleware.h"

#include <memory>
#include <optional>
#include <string>

namespace kelmor {

Middleware rateLimitMiddleware(std::shared_ptr<RateLimiter> limiter);

// "device:" + trimmed "X-Device-Id", else "ip:" + client address; none without either.
std::optional<std::string> rateLimitKey(const HttpRequest& request);

}  // namespace kelmor
