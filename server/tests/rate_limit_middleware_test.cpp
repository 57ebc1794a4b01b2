// Which requests the rate limit counts, under which key, and its 429 answer.
#include "server/rest/middleware/rate_limit_middleware.h"

#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace kelmor;

namespace {

// The helpers build a GET request with a chosen peer and a handler that answers 200, so a 429 can
// come only from the middleware. The first test asks rateLimitKey for the key alone. The second
// wraps the handler in rateLimitMiddleware and sends the same request 101 times, then reads the
// problem body of the refusal. Both walk a table of cases, and the second takes the expected key
// in the body from rateLimitKey, so the two must agree.
HttpRequest from(const std::string& peer, bool loopback, const std::string& path,
                 HttpHeaders headers = {}) {
    HttpRequest r = HttpRequest::make("GET", path, std::move(headers));
    r.peerAddress = peer;
    r.peerIsLoopback = loopback;
    return r;
}

Handler okHandler() {
    return [](HttpRequest) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::text(200, "ok", "text/plain");
    };
}

}  // namespace

TEST(RateLimitMiddleware, KeysClientsByDeviceElseByAddress) {
    struct Case {
        const char* name;
        HttpRequest request;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"device", from("10.0.0.5", false, "/x", {{"X-Device-Id", "  pos-1 "}}), "device:pos-1"},
        {"blank device", from("10.0.0.5", false, "/x", {{"X-Device-Id", "  "}}), "ip:10.0.0.5"},
        {"forwarded from a remote peer is ignored",
         from("10.0.0.5", false, "/x", {{"X-Forwarded-For", "1.2.3.4"}}), "ip:10.0.0.5"},
        {"forwarded through a local proxy",
         from("127.0.0.1", true, "/x", {{"X-Forwarded-For", "10.0.0.9, 127.0.0.1"}}),
         "ip:10.0.0.9"},
        {"nothing known", from("", false, "/x"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rateLimitKey(c.request), c.key);
    }
}

TEST(RateLimitMiddleware, RefusesTheRequestAfterTheBurst) {
    const std::int64_t frozen = 0;
    struct Case {
        const char* name;
        HttpRequest request;
        int refused;  // of 101 requests sent at one instant
    };
    // 101 is the capacity plus one, so a counted client is refused exactly once and 0 means the
    // limit was not applied. The exemption follows peerIsLoopback and the path, not the device id.
    const Case cases[] = {
        {"one device from the LAN",
         from("10.0.0.5", false, "/api/v1/pos/orders", {{"X-Device-Id", "rl-1"}}), 1},
        {"a device naming itself localhost",
         from("10.0.0.5", false, "/x", {{"X-Device-Id", "localhost"}}), 1},
        {"an address key", from("10.0.0.7", false, "/x"), 1},
        {"this machine", from("127.0.0.1", true, "/x", {{"X-Device-Id", "rl-1"}}), 0},
        {"this machine over IPv6", from("::1", true, "/x"), 0},
        {"health probe", from("10.0.0.5", false, "/health", {{"X-Device-Id", "rl-1"}}), 0},
        {"readiness probe", from("10.0.0.5", false, "/ready"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A limiter per case gives rl-1 a full bucket each time. The clock stands still, so no
        // token returns between the requests.
        auto limiter = std::make_shared<RateLimiter>(100, 100, [&] { return frozen; });
        const Handler h = rateLimitMiddleware(limiter)(okHandler());
        int refused = 0;
        // Ends up holding the answer to request 101, the one that finds the bucket empty.
        HttpResponse last;
        for (int i = 0; i < 101; ++i) {
            last = test::runTask(h(c.request));
            if (last.status == 429) ++refused;
        }
        EXPECT_EQ(refused, c.refused);
        if (c.refused) {
            EXPECT_EQ(last.headers.get("content-type"), "application/problem+json");
            const auto body = nlohmann::json::parse(last.body);
            EXPECT_EQ(body["title"], "Too Many Requests");
            EXPECT_EQ(
                body["detail"],
                "Rate limit oshib ketdi (per-client 100 req/sec). Klientni sekinlashtiring va "
                "qayta urinib ko'ring.");
            EXPECT_EQ(body["instance"], c.request.path);
            EXPECT_EQ(body["key"], *rateLimitKey(c.request));
            EXPECT_EQ(body["capacity"], 100);
        }
    }
}
