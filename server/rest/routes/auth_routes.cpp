#include "server/rest/routes/auth_routes.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "server/auth/auth_service.h"
#include "server/core/services/rate_limiter.h"
#include "server/rest/api_exception.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

const Logger kAuthRoutesLog{"rest.auth"};

using AuthSourcesPtr = std::shared_ptr<const AuthRouteSources>;

// A text, or "" for an absent or null key; any other kind is refused like an empty value (the
// route cannot sign in with a number).
std::string credential(const OrderedJson& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) throw ApiException::badRequest("email va password majburiy");
    return it->get<std::string>();
}

// E-mail addresses name one account whatever their letter case.
bool sameAccount(const std::string& held, const std::string& asked) {
    return toLowerAscii(trimAscii(held)) == toLowerAscii(asked);
}

// No co_await inside a conditional expression: GCC 12 destroys its result twice.
QCoro::Task<std::shared_ptr<AuthService>> authServiceOf(AuthSourcesPtr s) {
    if (!s->authService) throw std::runtime_error("no sign-in service");
    std::shared_ptr<AuthService> auth = co_await s->authService();
    if (!auth) throw std::runtime_error("no sign-in service");
    co_return auth;
}

QCoro::Task<HttpResponse> login(AuthSourcesPtr s, HttpRequest request) {
    // The real TCP peer: a forwarding header would let one device take many buckets.
    const std::string peer = request.peerAddress.empty() ? "unknown" : request.peerAddress;
    if (s->loginLimiter && !s->loginLimiter->tryConsume("peer:" + peer))
        throw ApiException::tooManyRequests("Too many sign-in attempts. Try again later.");

    const OrderedJson body = readJsonBody(request);
    const std::string email = trimAscii(credential(body, "email"));
    std::string password = credential(body, "password");
    if (email.empty() || password.empty())
        throw ApiException::badRequest("email va password majburiy");

    std::shared_ptr<AuthService> auth = co_await authServiceOf(s);
    // The route is open without a token so that a terminal can set a new server up. Once the
    // server is signed in, only this machine itself may move it to another account: the
    // branch's data and its outbox belong to the account it holds.
    if (!request.peerIsLoopback) {
        const HeldSession held = co_await auth->heldSession();
        if (held.held && !(held.email && sameAccount(*held.email, email))) {
            kAuthRoutesLog.warning("login for another account from " + escapeForLog(peer) +
                                   " refused: the server is signed in");
            throw ApiException::conflict(
                "The server is signed in to another cloud account; sign it out on the server "
                "itself before signing in with another one");
        }
    }
    std::string failure;
    try {
        co_await auth->login(email, std::move(password));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        kAuthRoutesLog.warning("login failed for " + escapeForLog(email) + ": " +
                               escapeForLog(failure));
        throw ApiException::unauthorized("Login muvaffaqiyatsiz: " + failure);
    }
    const std::optional<ProfileDto> profile = auth->profile();
    if (s->signedIn) {
        try {
            QCoro::Task<void> following = s->signedIn();
            co_await std::move(following);
        } catch (...) {
            // The session holds; only its reach elsewhere waits for the next reload.
            kAuthRoutesLog.warning("the sign-in did not reach every service: " +
                                   currentExceptionText());
        }
    }
    co_return jsonOk(OrderedJson{{"profile", profile ? profile->toJson() : OrderedJson(nullptr)},
                                 {"authenticated", true}});
}

QCoro::Task<HttpResponse> refresh(AuthSourcesPtr s) {
    std::shared_ptr<AuthService> auth = co_await authServiceOf(s);
    const bool renewed = co_await auth->refresh();
    if (!renewed) throw ApiException::unauthorized("Refresh muvaffaqiyatsiz");
    co_return jsonOk(OrderedJson{{"authenticated", true}});
}

QCoro::Task<HttpResponse> logout(AuthSourcesPtr s) {
    std::shared_ptr<AuthService> auth = co_await authServiceOf(s);
    co_await auth->logout();
    HttpResponse answer;
    answer.status = 204;
    co_return answer;
}

}  // namespace

std::shared_ptr<RateLimiter> makeLoginRateLimiter() {
    return std::make_shared<RateLimiter>(5, 1.0 / 12.0);
}

Router buildAuthRouter(AuthRouteSources sources) {
    auto s = std::make_shared<const AuthRouteSources>(std::move(sources));
    Router router;
    router.post("/login", [s](HttpRequest request) { return login(s, std::move(request)); });
    router.post("/refresh", [s](HttpRequest) { return refresh(s); });
    router.post("/logout", [s](HttpRequest) { return logout(s); });
    return router;
}

}  // namespace kelmor
