/*
 * Charges one token per request before the inner handler runs, and answers 429 itself when the
 * client's bucket is empty. The closure made by the middleware hands each request to limit(),
 * which checks the exemption first and then asks rateLimitKey() whose bucket to charge. Handlers
 * built from one middleware hold the same limiter and so draw on the same buckets.
 */
#include "server/rest/middleware/rate_limit_middleware.h"

#include "server/rest/problem.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

// The exemption goes by the TCP peer itself: a header or a device id is chosen by the client,
// so "X-Device-Id: localhost" from the LAN must not escape the limit.
bool isExempt(const HttpRequest& request) {
    return request.path == "/health" || request.path == "/ready" || request.peerIsLoopback;
}

QCoro::Task<HttpResponse> limit(const Handler& next, const std::shared_ptr<RateLimiter>& limiter,
                                HttpRequest request) {
    if (!isExempt(request)) {
        // A request without a key has no bucket to charge and goes on to the handler.
        if (const auto key = rateLimitKey(request); key && !limiter->tryConsume(*key)) {
            const std::string capacity = std::to_string(limiter->capacity());
            const OrderedJson ext{{"key", *key}, {"capacity", limiter->capacity()}};
            co_return problemResponse(
                429, "Too Many Requests",
                "Rate limit oshib ketdi (per-client " + capacity +
                    " req/sec). Klientni sekinlashtiring va qayta urinib ko'ring.",
                request.path, &ext);
        }
    }
    co_return co_await next(std::move(request));
}

}  // namespace

std::optional<std::string> rateLimitKey(const HttpRequest& request) {
    const std::string device = trimAscii(request.header("x-device-id").value_or(""));
    if (!device.empty()) return "device:" + device;
    // The empty fallback lets a missing address end as no key; the default text would put all such
    // clients into one bucket.
    const std::string address = resolveRemoteAddress(request, "");
    if (!address.empty()) return "ip:" + address;
    return std::nullopt;
}

Middleware rateLimitMiddleware(std::shared_ptr<RateLimiter> limiter) {
    return [limiter = std::move(limiter)](Handler next) -> Handler {
        return [next = std::move(next), limiter](HttpRequest request) {
            return limit(next, limiter, std::move(request));
        };
    };
}

}  // namespace kelmor
