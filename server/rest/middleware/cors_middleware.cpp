/*
 * Answers OPTIONS itself, without calling the inner handler, and adds the CORS headers to what
 * that handler returns for other methods.
 */
#include "server/rest/middleware/cors_middleware.h"

namespace kelmor {

namespace {

QCoro::Task<HttpResponse> applyCors(const Handler& next, HttpRequest request) {
    if (request.method == "OPTIONS") {
        HttpResponse preflight;
        preflight.status = 200;
        addCorsHeaders(preflight.headers);
        co_return preflight;
    }
    HttpResponse response = co_await next(std::move(request));
    // An accepted WebSocket passes unchanged. An exception from `next` skips this line, so a
    // refusal gets the headers only when an inner stage has made it an answer.
    if (!response.webSocket) addCorsHeaders(response.headers);
    co_return response;
}

}  // namespace

void addCorsHeaders(HttpHeaders& h) {
    h.set("Access-Control-Allow-Origin", "*");
    h.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
    h.set("Access-Control-Allow-Headers",
          "Origin, Content-Type, Accept, Authorization, X-Branch-Id, X-Device-Id, X-Request-Id, "
          "Idempotency-Key, If-Match");
    h.set("Access-Control-Expose-Headers", "X-Request-Id, ETag");
    // In seconds: a browser may reuse a preflight's result for up to an hour.
    h.set("Access-Control-Max-Age", "3600");
}

Middleware corsMiddleware() {
    return [](Handler next) -> Handler {
        return [next = std::move(next)](HttpRequest request) {
            return applyCors(next, std::move(request));
        };
    };
}

}  // namespace kelmor
