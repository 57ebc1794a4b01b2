#include "server/rest/middleware/error_envelope_middleware.h"

#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "local_db/src/database/storage_fault.h"
#include "server/rest/api_exception.h"
#include "server/rest/landing_page.h"
#include "server/rest/problem.h"
#include "server/rest/refusal_answers.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {
const Logger kErrorEnvelopeMiddlewareLog{"rest.error"};

QCoro::Task<HttpResponse> envelope(const Handler& next, HttpRequest request) {
    HttpRequest facts;  // what the answer needs after the request has been handed on
    facts.method = request.method;
    facts.path = request.path;
    if (auto accept = request.header("accept")) facts.headers.set("accept", *accept);
    const std::string requestId = request.header("x-request-id").value_or("");

    std::optional<ApiException> refusal;
    std::string failure;
    try {
        co_return co_await next(std::move(request));
    } catch (const ApiException& e) {
        refusal = e;
    } catch (const std::exception& e) {
        // A refusal of the units of work gets its answer; anything else is a failure.
        refusal = refusalAnswer(std::current_exception());
        // A full disk is no fault of the request nor of the server: the terminal may keep the
        // write and send it again once there is room. The database logs the episode once.
        if (!refusal && db::isStorageFull(std::current_exception()))
            refusal = ApiException(507, "Insufficient Storage", db::kStorageFull);
        if (!refusal) failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (refusal) co_return problemAnswer(*refusal, facts);

    // The error text can name tables, files or values; it goes to the log, and the client gets
    // the request id to quote.
    kErrorEnvelopeMiddlewareLog.severe("Unhandled error: [" + requestId + "] " + facts.method +
                                           " " + escapeForLog(facts.path) + ": " +
                                           escapeForLog(failure, 1024),
                                       escapeForLog(failure, 4096));
    const OrderedJson ext{{"requestId", requestId}};
    co_return problemResponse(500, "Internal Server Error",
                              "Internal error; quote request id " + requestId + " to support",
                              facts.path, &ext);
}

}  // namespace

bool isBrowserPageRequest(const HttpRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") return false;
    return toLowerAscii(request.header("accept").value_or("")).find("text/html") !=
           std::string::npos;
}

HttpResponse problemAnswer(const ApiException& e, const HttpRequest& request) {
    if ((e.status() == 404 || e.status() == 401) && isBrowserPageRequest(request)) {
        return HttpResponse::text(404, renderLandingPage(), "text/html; charset=utf-8");
    }
    return problemResponse(e, request.path);
}

Middleware errorEnvelopeMiddleware() {
    return [](Handler next) -> Handler {
        return [next = std::move(next)](HttpRequest request) {
            return envelope(next, std::move(request));
        };
    };
}

}  // namespace kelmor
