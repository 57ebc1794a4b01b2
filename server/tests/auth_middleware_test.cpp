// The auth stage: which paths are open, what a bearer must be, and the auth context.
#include "server/rest/middleware/auth_middleware.h"

#include "server/auth/in_memory_token_storage.h"
#include "server/rest/api_exception.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

using namespace kelmor;

namespace {

// Shared between the test and the handler behind the auth stage: the handler writes, the test
// reads after the request. Nothing resets it between requests, so a refused request leaves the
// values of the last one that got through.
struct Seen {
    std::optional<AuthContext> context;
    bool reached = false;
};

// The lambda is a coroutine and reads `seen` through the handler object, so that object must live
// until the task ends. The tests hold `h` for their whole body and run() finishes each task before
// it returns.
Handler recordingHandler(std::shared_ptr<Seen> seen) {
    return [seen](HttpRequest r) -> QCoro::Task<HttpResponse> {
        seen->reached = true;
        seen->context = r.authContext;
        co_return HttpResponse::text(200, "ok", "text/plain");
    };
}

struct Outcome {
    int status = 0;  // 200 reached the handler, else the refusal's status
    std::string detail;
};

// The auth stage refuses by throwing, and no server stands around it here to turn the exception
// into an answer. The catch makes both ends comparable; `detail` stays empty for a request that
// was answered.
Outcome run(const Handler& h, HttpRequest r) {
    try {
        return {test::runTask(h(std::move(r))).status, {}};
    } catch (const ApiException& e) {
        return {e.status(), e.detail()};
    }
}

}  // namespace

TEST(AuthMiddleware, VerifiesPresentedBearersAgainstTheServersToken) {
    auto tokens = std::make_shared<InMemoryTokenStorage>();
    tokens->setAccessToken("server-token");
    AuthOptions options;
    options.branchId = [] { return std::string("b-config"); };
    // Hands out the same storage that the test holds, so the later setAccessToken(std::nullopt)
    // takes effect on `h` without building it again.
    options.tokenStorage = [tokens] { return tokens; };
    auto seen = std::make_shared<Seen>();
    const Handler h = authMiddleware(options)(recordingHandler(seen));

    struct Case {
        const char* path;
        const char* authorization;  // null: none
        int status;
        const char* detail;
    };
    // The scheme matches in any case and blanks around the token are dropped. The two near misses,
    // one character longer and one shorter, would pass if only a common prefix were compared. Open
    // paths ignore even a wrong bearer, while the logout paths demand one where other paths accept
    // none.
    const Case cases[] = {
        {"/api/v1/pos/orders", "Bearer server-token", 200, ""},
        {"/api/v1/pos/orders", "bEaReR   server-token  ", 200, ""},
        {"/api/v1/pos/orders", nullptr, 200, ""},
        {"/api/v1/pos/orders", "Bearer", 401, "Empty bearer token"},
        {"/api/v1/pos/orders", "Bearer    ", 401, "Empty bearer token"},
        {"/api/v1/pos/orders", "Bearer server-token2", 401, "Invalid bearer token"},
        {"/api/v1/pos/orders", "Bearer server-toke", 401, "Invalid bearer token"},
        {"/health", "Bearer ", 200, ""},
        {"/ws", "Bearer nope", 200, ""},
        {"/api/v1/pos/auth/login", "Bearer nope", 200, ""},
        {"/health/", "Bearer nope", 401, "Invalid bearer token"},  // exact paths only
        {"/api/v1/pos/auth/logout", nullptr, 401, "Bearer token required"},
        {"/api/v1/kds/auth/logout", nullptr, 401, "Bearer token required"},
        {"/api/v1/kds/auth/logout", "Bearer server-token", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + (c.authorization ? c.authorization : "-"));
        HttpHeaders headers;
        if (c.authorization) headers.set("Authorization", c.authorization);
        const Outcome o = run(h, HttpRequest::make("GET", c.path, headers));
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.detail, c.detail);
    }

    // Without a stored token no bearer verifies.
    tokens->setAccessToken(std::nullopt);
    HttpHeaders bearer{{"Authorization", "Bearer server-token"}};
    EXPECT_EQ(run(h, HttpRequest::make("GET", "/api/v1/pos/orders", bearer)).status, 401);
}

TEST(AuthMiddleware, GivesProtectedRequestsTheirAuthContext) {
    AuthOptions options;
    options.branchId = [] { return std::string("b-config"); };
    options.tokenStorage = [] { return std::make_shared<InMemoryTokenStorage>(); };
    auto seen = std::make_shared<Seen>();
    const Handler h = authMiddleware(options)(recordingHandler(seen));

    run(h, HttpRequest::make("GET", "/api/v1/pos/orders",
                             {{"X-Branch-Id", "b-head"}, {"X-Device-Id", "d1"}}));
    EXPECT_EQ(seen->context, (AuthContext{"b-head", std::string("d1")}));
    run(h, HttpRequest::make("GET", "/api/v1/pos/orders"));
    EXPECT_EQ(seen->context, (AuthContext{"b-config", std::nullopt}));
    // The handler copies the context on each request, so an empty one here also shows that the
    // handler ran: otherwise "b-config" from the request before would still stand.
    run(h, HttpRequest::make("GET", "/health", {{"X-Device-Id", "d1"}}));
    EXPECT_FALSE(seen->context);  // open paths go on without one
}
