#include "server/rest/middleware/idempotency_middleware.h"

#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "server/core/async_latch.h"
#include "server/rest/body_fingerprint.h"
#include "server/rest/body_read_ahead.h"
#include "server/rest/problem.h"

#include <exception>
#include <map>
#include <optional>

namespace kelmor {

namespace {
const Logger kIdempotencyMiddlewareLog{"rest.idempotency"};

// A request being handled under a scope: its waiters read the outcome once the latch opens.
struct InFlight {
    std::string fingerprint;
    std::shared_ptr<AsyncLatch> done = std::make_shared<AsyncLatch>();
    std::optional<HttpResponse> answer;
    std::exception_ptr error;
};

struct State {
    std::shared_ptr<IdempotencyStore> store;
    std::chrono::seconds lifetime;
    std::map<std::tuple<std::string, std::string, std::string, std::string>,
             std::shared_ptr<InFlight>>
        inFlight;
};

bool takesPart(const HttpRequest& r) {
    return r.method == "POST" || r.method == "PATCH" || r.method == "PUT" || r.method == "DELETE";
}

// The first answer again, with its own headers: a terminal that reads the ETag, the Location or
// the content type of the answer must find them on the replay too. An answer kept without
// headers goes out as JSON.
HttpResponse replay(int status, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    if (headers.empty()) r.headers.set("content-type", "application/json");
    for (const auto& [name, value] : headers)
        r.headers.add(name, value);
    r.headers.set("X-Idempotent-Replay", "true");
    return r;
}

HttpResponse keyReused(const HttpRequest& request) {
    return problemResponse(422, "Unprocessable Entity",
                           "Idempotency-Key was already used with a different request body",
                           request.path);
}

QCoro::Task<HttpResponse> handleIdempotent(const Handler& next, std::shared_ptr<State> state,
                                           HttpRequest request) {
    const std::string key = request.header("idempotency-key").value_or("");
    if (!takesPart(request) || key.empty()) co_return co_await next(std::move(request));

    IdempotencyScope scope{trimAscii(request.header("x-device-id").value_or("")), request.method,
                           request.path, key};
    const auto scopeKey = std::make_tuple(scope.deviceId, scope.method, scope.path, scope.key);
    const BodyReadAhead* const ahead = currentReadAhead(request);
    const std::string fingerprint =
        ahead && !ahead->sha256.empty() ? ahead->sha256 : sha256Hex(request.body);

    // A twin in flight: wait for its outcome. Checked and registered before any wait, so two
    // requests can never both miss each other and run the handler twice.
    if (auto it = state->inFlight.find(scopeKey); it != state->inFlight.end()) {
        std::shared_ptr<InFlight> twin = it->second;
        if (twin->fingerprint != fingerprint) co_return keyReused(request);
        co_await twin->done->wait();
        if (twin->error) std::rethrow_exception(twin->error);
        co_return replay(twin->answer->status, twin->answer->body, twin->answer->headers.fields());
    }
    auto mine = std::make_shared<InFlight>();
    mine->fingerprint = fingerprint;
    state->inFlight[scopeKey] = mine;
    auto settle = [&](std::optional<HttpResponse> answer, std::exception_ptr error) {
        mine->answer = std::move(answer);
        mine->error = std::move(error);
        state->inFlight.erase(scopeKey);
        mine->done->open();
    };

    const std::int64_t now = DateTime::now().epochSeconds();
    std::optional<IdempotentAnswer> stored;
    try {
        stored = co_await state->store->lookup(scope, now);
    } catch (...) {
        settle(std::nullopt, std::current_exception());
        throw;
    }
    if (stored) {
        if (stored->requestFingerprint != fingerprint) {
            HttpResponse refused = keyReused(request);
            settle(refused, nullptr);
            co_return refused;
        }
        kIdempotencyMiddlewareLog.fine("Idempotency hit: key=" + escapeForLog(key, 128));
        settle(replay(stored->status, stored->body, stored->headers), nullptr);
        co_return replay(stored->status, std::move(stored->body), stored->headers);
    }

    const std::string path = request.path;
    const std::shared_ptr<AnswerInWrite> inWrite =
        state->store->answerInWrite(scope, fingerprint, state->lifetime);
    request.answerInWrite = inWrite;
    HttpResponse response;
    try {
        response = co_await next(std::move(request));
    } catch (...) {
        settle(std::nullopt, std::current_exception());
        throw;
    }

    // Stored with the write, in its transaction, when the route's write took it.
    const bool storedWithWrite = inWrite && inWrite->stored;
    if (!storedWithWrite && isReplayableStatus(response.status) && !response.noStore &&
        !response.webSocket) {
        IdempotentAnswer answer{response.status, response.body, response.headers.fields(),
                                fingerprint,     now,           now + state->lifetime.count()};
        try {
            co_await state->store->store(scope, std::move(answer));
        } catch (const std::exception& e) {
            // The handler has committed: answering an error now would make the client write a
            // second time, so the answer goes out and only the replay is lost.
            kIdempotencyMiddlewareLog.severe(
                "Failed to store idempotent answer: key=" + escapeForLog(key, 128) +
                    ", path=" + escapeForLog(path),
                e.what());
        } catch (...) {
            kIdempotencyMiddlewareLog.severe(
                "Failed to store idempotent answer: key=" + escapeForLog(key, 128) +
                ", path=" + escapeForLog(path));
        }
    }
    settle(response, nullptr);
    co_return response;
}

}  // namespace

bool isReplayableStatus(int status) {
    if (status < 200 || status >= 500) return false;
    // 401 and 403: a terminal that refreshes its token or gets the right retries with the
    // same key and must reach the handler.
    return status != 401 && status != 403 && status != 409 && status != 412 && status != 423 &&
           status != 429;
}

Middleware idempotencyMiddleware(std::shared_ptr<IdempotencyStore> store,
                                 std::chrono::seconds lifetime) {
    auto state = std::make_shared<State>();
    state->store = std::move(store);
    state->lifetime = lifetime;
    return [state](Handler next) -> Handler {
        return [next = std::move(next), state](HttpRequest request) {
            return handleIdempotent(next, state, std::move(request));
        };
    };
}

}  // namespace kelmor
