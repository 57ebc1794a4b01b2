#include "server/rest/middleware/logging_middleware.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <cstdio>
#include <random>

namespace kelmor {

namespace {
const Logger kLoggingMiddlewareLog{"rest"};

QCoro::Task<HttpResponse> logRequest(const Handler& next, HttpRequest request) {
    const auto sent = request.header("x-request-id");
    const std::string id = sent && isAcceptableRequestId(*sent) ? *sent : newRequestId();
    request.headers.set("X-Request-Id", id);
    // The path is the client's text, decoded: it may hold line breaks or broken UTF-8.
    const std::string prefix =
        "[" + id + "] " + request.method + " " + escapeForLog(request.path) + " → ";
    QElapsedTimer watch;
    watch.start();
    auto ms = [&] { return std::to_string(watch.elapsed()) + "ms"; };

    std::optional<HttpResponse> response;
    std::string error;
    try {
        response = co_await next(std::move(request));
    } catch (...) {
        error = escapeForLog(currentExceptionText(), 1024);
        kLoggingMiddlewareLog.severe(prefix + "ERROR (" + ms() + "): " + error, error);
        throw;
    }
    if (response->webSocket) {
        kLoggingMiddlewareLog.fine(prefix + "HIJACK (" + ms() + ")");
        co_return std::move(*response);
    }
    kLoggingMiddlewareLog.info(prefix + std::to_string(response->status) + " (" + ms() + ")");
    response->headers.set("X-Request-Id", id);
    co_return std::move(*response);
}

}  // namespace

bool isAcceptableRequestId(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Eight random hex digits, as the head of a random UUID would be, from a generator seeded once
// per thread by the system's: asking the system for every request costs a system call each.
std::string newRequestId() {
    thread_local std::mt19937 generator(QRandomGenerator::system()->generate());
    char id[9];
    std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(generator()));
    return id;
}

Middleware loggingMiddleware() {
    return [](Handler next) -> Handler {
        return [next = std::move(next)](HttpRequest request) {
            return logRequest(next, std::move(request));
        };
    };
}

}  // namespace kelmor
