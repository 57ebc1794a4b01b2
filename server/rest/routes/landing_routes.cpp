/*
 * Serves the favicon and answers any request that reaches the catch-all, with a page for browsers
 * and an error for other clients.
 */
#include "server/rest/routes/landing_routes.h"

#include "server/rest/api_exception.h"
#include "server/rest/landing_page.h"
#include "server/rest/middleware/error_envelope_middleware.h"

namespace kelmor {

namespace {

QCoro::Task<HttpResponse> favicon() {
    HttpResponse r = HttpResponse::text(200, faviconSvg(), "image/svg+xml; charset=utf-8");
    r.headers.set("cache-control", "public, max-age=86400");
    co_return r;
}

QCoro::Task<HttpResponse> catchAll(HttpRequest request) {
    if (isBrowserPageRequest(request)) {
        // Browsers get the same page for every path; only the status tells "/" from an unknown
        // address.
        co_return HttpResponse::text(request.path == "/" ? 200 : 404, renderLandingPage(),
                                     "text/html; charset=utf-8");
    }
    // Drops the leading slash, so "/foo" is reported as "foo". The empty case is split off because
    // substr(1) on an empty string throws.
    const std::string relative = request.path.empty() ? "" : request.path.substr(1);
    throw ApiException::notFound("No route for " + request.method + " " + relative);
}

}  // namespace

Router buildLandingRouter() {
    Router router;
    router.get("/favicon.svg", [](HttpRequest) { return favicon(); });
    router.all("/<ignored|.*>", [](HttpRequest request) { return catchAll(std::move(request)); });
    return router;
}

}  // namespace kelmor
