/*
 * Decides for each request whether it may go on to the inner handler, and gives it an auth
 * context. Open paths pass straight through; a presented bearer must be accepted by the verifier;
 * without one, the sign-out paths are refused and the rest go on. A refusal is thrown as an
 * ApiException, so an outer stage has to turn it into an answer. The options are shared,
 * read-only, by the handlers made from one middleware, while the warning flag is shared by the
 * whole process.
 */
#include "server/rest/middleware/auth_middleware.h"

#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "server/rest/api_exception.h"

#include <atomic>
#include <set>

namespace kelmor {

namespace {
const Logger kAuthMiddlewareLog{"rest.auth"};

// Process-wide: the operator is told once that the server has no cloud sign-in, and again only
// after a token was seen and lost.
std::atomic<bool> gWarnedNoCloudToken{false};

// The differences of all bytes are gathered before the result is read, so the time does not tell
// where the first mismatch is: 'a' against 'c' leaves 0x02 in `diff`, and later equal bytes cannot
// clear it. The size check also keeps b[i] in range.
bool constantTimeEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// Signing out ends the whole server's cloud session, not one terminal's: only a caller that
// proves it holds the server's token may do it, even while terminals work without one.
bool needsBearer(const std::string& path) {
    // These paths must stay out of isOpenPath, which is asked first; listed there, they would be
    // served without a bearer.
    return path == "/api/v1/pos/auth/logout" || path == "/api/v1/kds/auth/logout";
}

// A coroutine, so it takes both arguments by value: they must outlive the caller's expression
// while the read is awaited.
QCoro::Task<bool> verifyAgainstStored(std::function<std::shared_ptr<TokenStorage>()> storage,
                                      std::string token) {
    // An unset function and a null storage both mean that no token can match.
    auto tokens = storage ? storage() : nullptr;
    if (!tokens) co_return false;
    const auto stored = co_await tokens->readAccessToken();
    co_return stored && !stored->empty() && constantTimeEquals(*stored, token);
}

// `next` and `options` are references held across the awaits, so the handler built in
// authMiddleware, which owns both, must live until the task ends.
QCoro::Task<HttpResponse> authenticate(const Handler& next, const AuthOptions& options,
                                       HttpRequest request) {
    // On an open path even a wrong bearer is not looked at, and no auth context is set.
    if (isOpenPath(request.path)) co_return co_await next(std::move(request));
    const std::string authorization = request.header("authorization").value_or("");
    // HTTP strips the spaces at the end of a field, so "Bearer   " arrives as "Bearer".
    const bool bearer =
        equalsIgnoreCase(authorization, "bearer") ||
        (authorization.size() >= 7 && equalsIgnoreCase(authorization.substr(0, 7), "bearer "));
    if (bearer) {
        // "Bearer" alone has 6 characters, and substr(7) would throw std::out_of_range; the min
        // turns it into substr(6), an empty token, refused below. "Bearer  abc" gives " abc",
        // trimmed to "abc".
        const std::string token =
            trimAscii(authorization.substr(std::min<std::size_t>(7, authorization.size())));
        if (token.empty()) throw ApiException::unauthorized("Empty bearer token");
        const bool verified = co_await options.verify(token);
        if (!verified) throw ApiException::unauthorized("Invalid bearer token");
    } else if (needsBearer(request.path)) {
        throw ApiException::unauthorized("Bearer token required");
    } else {
        // The server's own token is read only for the warning; the request goes on with or without
        // it.
        auto tokens = options.tokenStorage ? options.tokenStorage() : nullptr;
        std::optional<std::string> own;
        if (tokens) own = co_await tokens->readAccessToken();
        if (!own || own->empty()) {
            // exchange returns the old value, so one caller logs even when several arrive
            // together. For the reads none, none, token, none, the first and the fourth log.
            if (!gWarnedNoCloudToken.exchange(true)) {
                kAuthMiddlewareLog.warning(
                    "bulut tokeni YO'Q — LAN degraded rejimda xizmat qilishda davom etadi. "
                    "Lokal o'qish/yozish bloklanmaydi (2026-08-08); bulutga chiqish esa "
                    "outbox'da to'planadi. Operator bulutga qayta kirsin.");
            }
        } else {
            gWarnedNoCloudToken = false;
        }
    }

    AuthContext context;
    // The request's header wins over the configured branch; "" remains when there is neither.
    const auto branchHeader = request.header("x-branch-id");
    context.branchId = branchHeader ? *branchHeader : (options.branchId ? options.branchId() : "");
    context.deviceId = request.header("x-device-id");
    if (bearer) {
        // Must come before `context` and `request` are moved from.
        kAuthMiddlewareLog.fine("Auth ok for " + request.method + " " + escapeForLog(request.path) +
                                " (branch=" + escapeForLog(context.branchId, 64) + ", device=" +
                                escapeForLog(context.deviceId.value_or(""), 64) + ")");
    }
    request.authContext = std::move(context);
    co_return co_await next(std::move(request));
}

}  // namespace

// Compares the whole path, so nothing below a listed path is open by it.
bool isOpenPath(const std::string& path) {
    static const std::set<std::string> open{"/health",
                                            "/ready",
                                            "/metrics",
                                            "/ws",
                                            "/api/v1/pos/config",
                                            "/display",
                                            "/api/v1/display/queue",
                                            "/",
                                            "/favicon.svg",
                                            "/api/v1/pos/auth/login",
                                            "/api/v1/pos/auth/refresh",
                                            "/api/v1/kds/auth/login",
                                            "/api/v1/kds/auth/refresh"};
    return open.count(path) != 0;
}

BearerVerifier storedTokenVerifier(std::function<std::shared_ptr<TokenStorage>()> tokenStorage) {
    // The storage is asked for at each check, not once when the verifier is made.
    return [tokenStorage = std::move(tokenStorage)](std::string token) {
        return verifyAgainstStored(tokenStorage, std::move(token));
    };
}

Middleware authMiddleware(AuthOptions options) {
    // Filled in before the options become const, so authenticate can call `verify` without testing
    // it.
    if (!options.verify) options.verify = storedTokenVerifier(options.tokenStorage);
    auto shared = std::make_shared<const AuthOptions>(std::move(options));
    return [shared](Handler next) -> Handler {
        return [next = std::move(next), shared](HttpRequest request) {
            return authenticate(next, *shared, std::move(request));
        };
    };
}

}  // namespace kelmor
