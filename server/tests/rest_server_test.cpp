// The REST server as terminals and browsers meet it: preflight, landing page, favicon, the
// configuration route, bearer checks and binding, over real sockets.
#include "server/rest/rest_server.h"

#include "core/utils/logger.h"
#include "server/rest/http_server.h"
#include "server/rest/request_helpers.h"
#include "server/tests/rest_test_support.h"
#include "server/ws/ws_hub.h"
#include "tests/support/http_test_client.h"
#include "tests/support/lan_address.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QCoroTimer>
#include <QTimer>
#include <QWebSocket>

#include <nlohmann/json.hpp>

using namespace kelmor;
using kelmor::test::HttpTestClient;
using kelmor::test::lanAddress;
using kelmor::test::RestServerFixture;

namespace {
// Expected names and values are compared as whole strings, so the order of the methods and the
// spacing inside a value count as well.
const std::vector<std::pair<std::string, std::string>> kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD"},
    {"Access-Control-Allow-Headers",
     "Origin, Content-Type, Accept, Authorization, X-Branch-Id, X-Device-Id, X-Request-Id, "
     "Idempotency-Key, If-Match"},
    {"Access-Control-Expose-Headers", "X-Request-Id, ETag"},
    {"Access-Control-Max-Age", "3600"},
};
}  // namespace

// Five OPTIONS requests go to paths with and without a route, and each must get 200, an empty body
// and the full CORS set. The cases differ mainly in the request id they send, which decides
// whether the server echoes it or puts its own in its place.
TEST(RestServer, AnswersPreflightForAnyPath) {
    RestServerFixture f;
    HttpTestClient client(f.start());
    struct Case {
        const char* path;
        const char* sentId;  // null: none sent
        bool echoed;
    };
    // All 65 characters are plain letters, so only the length can be the reason this id is not
    // echoed. The string must outlive the table, because the last case keeps its c_str() pointer.
    const std::string tooLong(65, 'a');
    const Case cases[] = {
        {"/", nullptr, false},          {"/api/v1/pos/orders/unknown", "abc", true},
        {"/x", "a.b_c-9", true},        {"/x", "has space", false},
        {"/x", tooLong.c_str(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + (c.sentId ? c.sentId : "-"));
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.sentId) headers.emplace_back("X-Request-Id", c.sentId);
        auto r = client.request("OPTIONS", c.path, headers);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        for (const auto& [name, value] : kCorsHeaders)
            EXPECT_EQ(r.header(name), value) << name;
        const auto id = r.header("X-Request-Id");
        // The header is optional, so the test stops here if it is absent, before the dereferences
        // below.
        ASSERT_TRUE(id);
        if (c.echoed) {
            EXPECT_EQ(*id, c.sentId);
        } else {
            // An id made by the server cannot be predicted, so its length of 8 is what gets
            // checked. This covers both a missing id and a refused one such as "has space".
            EXPECT_EQ(id->size(), 8u);
        }
    }
}

// The Accept header, the method and the path together decide the form of the answer. "/" gives the
// page with 200 for a GET that accepts HTML, an unknown path gives the same page with 404, and the
// other cases get problem JSON.
TEST(RestServer, ShowsBrowsersTheLandingPageAndRefusesApiClients) {
    RestServerFixture f;
    HttpTestClient client(f.start());
    struct Case {
        const char* method;
        const char* path;
        const char* accept;
        int status;
        const char* contentType;
        const char* body;  // exact, or null to skip
    };
    // The DELETE case accepts HTML yet gets JSON, so Accept alone does not bring up the page. In
    // the JSON, "detail" has the path without its leading slash, which leaves a trailing space for
    // "/", while "instance" keeps the slash. The POST case shows that the query "?x=1" appears in
    // neither.
    const Case cases[] = {
        {"GET", "/", "application/json", 404, "application/problem+json",
         R"({"type":"about:blank","title":"Not Found","status":404,"detail":"No route for GET ","instance":"/"})"},
        {"GET", "/", "text/html,application/xhtml+xml", 200, "text/html; charset=utf-8", nullptr},
        {"GET", "/nothing/here", "text/html", 404, "text/html; charset=utf-8", nullptr},
        {"DELETE", "/", "text/html", 404, "application/problem+json",
         R"({"type":"about:blank","title":"Not Found","status":404,"detail":"No route for DELETE ","instance":"/"})"},
        {"POST", "/api/v1/pos/nope?x=1", "*/*", 404, "application/problem+json",
         R"({"type":"about:blank","title":"Not Found","status":404,"detail":"No route for POST api/v1/pos/nope","instance":"/api/v1/pos/nope"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.accept);
        auto r = client.request(c.method, c.path, {{"Accept", c.accept}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-type"), c.contentType);
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
        // The page is checked by a fragment of its text rather than byte for byte, so its layout
        // can change freely. It must stay free of script tags, on the 404 answer as well as on the
        // 200.
        if (std::string(c.contentType).starts_with("text/html")) {
            EXPECT_NE(r.body.find("Kelmor server ishlamoqda"), std::string::npos);
            EXPECT_EQ(r.body.find("<script"), std::string::npos);
        }
    }
}

// The icon is recognised by its opening tag, its view box and one colour, so other parts of the
// drawing may change without touching the test. The cache lifetime of 86400 seconds lets a browser
// keep it for one day.
TEST(RestServer, ServesTheFavicon) {
    RestServerFixture f;
    HttpTestClient client(f.start());
    auto r = client.request("GET", "/favicon.svg");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "image/svg+xml; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "public, max-age=86400");
    EXPECT_TRUE(r.body.starts_with("<svg"));
    EXPECT_NE(r.body.find("viewBox=\"0 0 64 64\""), std::string::npos);
    EXPECT_NE(r.body.find("#38a169"), std::string::npos);
}

// The configuration is fixed when the server is built, so each case makes its own fixture and
// server. Bodies are compared as text, which also pins the key order and the null written for a
// shop phone that is not set.
TEST(RestServer, TellsTerminalsTheConfiguredSwitches) {
    struct Case {
        const char* name;
        std::function<void(ServerConfig&)> change;
        const char* body;
    };
    const Case cases[] = {
        {"defaults", [](ServerConfig&) {},
         R"({"onlyPin":false,"preReceiptEnabled":true,"shopPhone":null,"forceCloseOrders":false})"},
        {"all set",
         [](ServerConfig& c) {
             c.onlyPin = true;
             c.preReceiptEnabled = false;
             c.shopPhone = "+998 90 123 45 67";
             c.forceCloseOrders = true;
         },
         R"({"onlyPin":true,"preReceiptEnabled":false,"shopPhone":"+998 90 123 45 67","forceCloseOrders":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestServerFixture f;
        // Each case changes a copy of the loopback configuration, so the host and the ephemeral
        // port stay as they are and only the switches differ.
        ServerConfig config = test::loopbackConfig();
        c.change(config);
        // This must come before start(), which would otherwise build a server with the default
        // configuration and ignore the changes made above.
        f.make(config);
        HttpTestClient client(f.start());
        // The answer is made once per server: every request gets it whole, not only the first.
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            // Open path: a bearer that would not verify is not even looked at.
            auto r =
                client.request("GET", "/api/v1/pos/config", {{"Authorization", "Bearer nope"}});
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.header("content-type"), "application/json");
            EXPECT_EQ(r.body, c.body);
        }
    }
}

// Here 401 means the bearer check refused the request, and 404 means it passed the check and then
// found no route, because this fixture mounts none at the path. No handler is needed to tell the
// two apart.
TEST(RestServer, ChecksBearerTokensOnProtectedPaths) {
    RestServerFixture f;
    // The fixture hands this same storage object to the server when start() builds it, so the
    // server compares bearers with the token set here.
    f.tokens->setAccessToken("server-token");
    HttpTestClient client(f.start());
    struct Case {
        const char* authorization;  // null: none
        int status;
        const char* detail;
    };
    // The scheme is matched whatever its case: "bearer" alone is recognised as a bearer without a
    // token, and "BEARER" with the right token is admitted. A token made of spaces counts as
    // empty, and "Basic" is not treated as a bearer at all.
    const Case cases[] = {
        {"Bearer   ", 401, "Empty bearer token"},
        {"bearer", 401, "Empty bearer token"},
        {"Bearer wrong", 401, "Invalid bearer token"},
        {"BEARER server-token", 404, nullptr},  // admitted; no route there
        {nullptr, 404, nullptr},                // terminals without a bearer are admitted
        {"Basic abc", 404, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authorization ? c.authorization : "-");
        std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/json"}};
        if (c.authorization) headers.emplace_back("Authorization", c.authorization);
        auto r = client.request("GET", "/api/v1/pos/orders", headers);
        EXPECT_EQ(r.status, c.status);
        // The 404 cases leave the detail null, as their wording is the subject of the landing page
        // test.
        if (c.detail) {
            EXPECT_EQ(nlohmann::json::parse(r.body)["detail"], c.detail);
        }
    }
}

// The wildcard is written in its IPv4 form, yet the server is expected to answer on the IPv6
// loopback at the same port too. The IPv4 request runs first, so it is still checked on a machine
// where the rest is skipped.
TEST(RestServer, ServesIpv4AndIpv6OnTheWildcardAddress) {
    RestServerFixture f;
    ServerConfig config = test::loopbackConfig();
    config.host = "0.0.0.0";
    f.make(config);
    const quint16 port = f.start();
    HttpTestClient v4(QHostAddress::LocalHost, port);
    EXPECT_EQ(v4.request("GET", "/api/v1/pos/config").status, 200);
    HttpTestClient v6(QHostAddress::LocalHostIPv6, port);
    if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(v6.request("GET", "/api/v1/pos/config").status, 200);
}

// A second start() on a running server must change nothing: no exception, the same port and
// exactly one warning.
TEST(RestServer, SecondStartKeepsTheRunningListener) {
    RestServerFixture f;
    const quint16 port = f.start();
    std::vector<std::string> warnings;
    // Subscribed after the first start, so the list holds just what the second one logs.
    const auto sink = logging::subscribe([&](const LogRecord& r) {
        if (r.level == LogLevel::Warning) warnings.push_back(r.message);
    });
    test::runTask(f.server->start());
    // The sink writes to a local vector by reference, so it is removed as soon as the call of
    // interest is over.
    logging::unsubscribe(sink);
    EXPECT_EQ(f.server->port(), port);
    // The message names the configured port, which is 0 here, and not the port the system picked,
    // which the line above checks.
    EXPECT_EQ(warnings, std::vector<std::string>{"REST server already running on port 0"});
}

// The first fixture holds a port for the whole test while the second tries to bind the same one.
// The second must log three failed attempts with a pause between them, throw HttpBindError and be
// left not running.
TEST(RestServer, GivesUpAfterThreeBindAttempts) {
    RestServerFixture holder;
    const quint16 taken = holder.start();
    RestServerFixture f;
    ServerConfig config = test::loopbackConfig();
    config.port = taken;
    f.make(config);
    std::vector<std::pair<std::int64_t, std::string>> warnings;
    const auto sink = logging::subscribe([&](const LogRecord& r) {
        // Filtered by logger as well as by level, so a warning from another component cannot upset
        // the count of three.
        if (r.level == LogLevel::Warning && r.logger == "rest.server") {
            warnings.emplace_back(r.time.micros, r.message);
        }
    });
    EXPECT_THROW(test::runTask(f.server->start()), HttpBindError);
    logging::unsubscribe(sink);
    EXPECT_FALSE(f.server->isRunning());
    // The loops below index the list up to 2, so the test has to stop here if the count is
    // different.
    ASSERT_EQ(warnings.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // The text after the colon is left unchecked and is printed on failure; the prefix fixes
        // the attempt number, the address and the port.
        const std::string prefix = "REST bind attempt " + std::to_string(i + 1) +
                                   "/3 failed on 127.0.0.1:" + std::to_string(taken) + ": ";
        EXPECT_TRUE(warnings[i].second.starts_with(prefix)) << warnings[i].second;
    }
    for (int i = 1; i < 3; ++i) {
        // Record times are in microseconds, so dividing by 1000 gives milliseconds. Three attempts
        // leave two gaps, and each must be at least 180 ms, which shows a real pause, and under a
        // second, so that start() does not hang for long.
        const auto gapMs = (warnings[i].first - warnings[i - 1].first) / 1000;
        EXPECT_GE(gapMs, 180);
        EXPECT_LT(gapMs, 1000);
    }
}

namespace {

// Counts its run before it waits, so a test can see that the handler has begun while its answer is
// still 150 ms away. Both parameters are taken by value because the coroutine needs them after it
// is suspended. The counter goes into the body, so a single run answers "order-1".
QCoro::Task<HttpResponse> slowWrite(std::shared_ptr<int> runs, HttpRequest request) {
    ++*runs;
    QTimer t;
    t.setSingleShot(true);
    t.start(150);
    co_await t;
    co_return HttpResponse::text(201, R"({"id":"order-)" + std::to_string(*runs) + R"("})",
                                 "application/json");
}

Router slowWriteRoutes(std::shared_ptr<int> runs) {
    Router r;
    // This lambda is no coroutine itself: it passes a copy of the counter pointer to slowWrite and
    // returns its task, so the suspended task does not depend on the lambda's captures.
    r.post("/orders", [runs](HttpRequest req) { return slowWrite(runs, std::move(req)); });
    return r;
}

}  // namespace

// Two connections send the same key, device and body while the first run is still waiting on its
// timer. The handler must run once, and the second client must get the first one's answer, marked
// as a replay.
TEST(RestServer, RunsConcurrentRetriesOfOneWriteOnce) {
    RestServerFixture f;
    auto runs = std::make_shared<int>(0);
    // Routes are added between make() and start(), the order the fixture expects.
    f.make().addRoutes("/test", slowWriteRoutes(runs));
    const quint16 port = f.start();
    HttpTestClient a(port), b(port);
    const std::vector<std::pair<std::string, std::string>> headers{{"Idempotency-Key", "key-1"},
                                                                   {"X-Device-Id", "pos-1"}};
    // Both requests are sent before either answer is read. Waiting for the first answer here would
    // turn the second request into a plain replay of a finished write, not a concurrent one.
    a.send(HttpTestClient::format("POST", "/test/orders", headers, R"({"n":1})"));
    b.send(HttpTestClient::format("POST", "/test/orders", headers, R"({"n":1})"));
    const auto first = a.read();
    const auto second = b.read();
    // Either read can come back empty, so both are checked before they are dereferenced.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*runs, 1);
    EXPECT_EQ(first->status, 201);
    EXPECT_EQ(second->status, 201);
    EXPECT_EQ(second->body, first->body);
    EXPECT_EQ(second->header("X-Idempotent-Replay"), "true");

    // The key is tied to the body it was first used with: the same key with n=2 instead of n=1 is
    // refused with 422, and the run count stays at 1.
    const auto otherBody = a.request("POST", "/test/orders", headers, R"({"n":2})");
    EXPECT_EQ(otherBody.status, 422);
    EXPECT_EQ(*runs, 1);
}

// A terminal may lose its connection after its write has begun. The write must still finish and
// its answer be stored, so that a retry with the same key gets that answer and does not create a
// second order.
TEST(RestServer, StoresTheAnswerOfAClientThatHungUp) {
    RestServerFixture f;
    auto runs = std::make_shared<int>(0);
    f.make().addRoutes("/test", slowWriteRoutes(runs));
    const quint16 port = f.start();
    const std::vector<std::pair<std::string, std::string>> headers{{"Idempotency-Key", "gone-1"},
                                                                   {"X-Device-Id", "pos-1"}};
    {
        HttpTestClient client(port);
        client.send(HttpTestClient::format("POST", "/test/orders", headers, "{}"));
        // Closing before the handler has started might mean the write never runs at all, so the
        // test waits for the counter first. The handler's 150 ms timer then leaves time to hang up
        // in mid-write.
        ASSERT_TRUE(test::spinUntil([&] { return *runs == 1; }));
        client.close();
    }
    // An entry in the store shows that the answer was kept although nobody was left to receive it.
    // Retrying before this point would test joining a running write instead.
    ASSERT_TRUE(test::spinUntil([&] { return f.store->size() == 1; }));
    HttpTestClient retry(port);
    const auto r = retry.request("POST", "/test/orders", headers, "{}");
    EXPECT_EQ(r.status, 201);
    // "order-1" comes from the first run; a second run would have raised the counter and answered
    // "order-2".
    EXPECT_EQ(r.body, R"({"id":"order-1"})");
    EXPECT_EQ(r.header("X-Idempotent-Replay"), "true");
    EXPECT_EQ(*runs, 1);
}

// The limit applies by the address a client connects from, not by what it says about itself. The
// LAN cases connect through this machine's own network address, so the test is skipped where there
// is none.
TEST(RestServer, LimitsLanClientsButNotThisMachine) {
    const auto lan = lanAddress();
    if (!lan) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    RestServerFixture f;
    // The clock stands still at 0, so no allowance comes back however long the burst takes. With a
    // capacity of 100, a burst of 101 leaves exactly one request refused. The limiter is replaced
    // before make(), which copies the pointer into the server's dependencies.
    f.rateLimiter = std::make_shared<RateLimiter>(100, 100, [] { return std::int64_t{0}; });
    ServerConfig config = test::loopbackConfig();
    // The server must listen beyond loopback here, or the LAN address could not reach it.
    config.host = "0.0.0.0";
    f.make(config);
    const quint16 port = f.start();

    struct Case {
        const char* name;
        QHostAddress target;
        const char* device;
        int refused;
    };
    // Different device ids keep the cases from using up each other's allowance. The second one
    // shows that calling itself "localhost" wins a LAN client no exemption, while the third
    // connects over loopback and gets all 101 answers without a refusal.
    const Case cases[] = {
        {"LAN device", *lan, "rl-1", 1},
        {"LAN device calling itself localhost", *lan, "localhost", 1},
        {"this machine", QHostAddress(QHostAddress::LocalHost), "rl-2", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestClient client(c.target, port);
        ASSERT_TRUE(client.connected());
        // All 101 requests go out in one write on one connection, and the answers are then read
        // one by one.
        QByteArray burst;
        for (int i = 0; i < 101; ++i) {
            burst +=
                HttpTestClient::format("GET", "/api/v1/pos/config", {{"X-Device-Id", c.device}});
        }
        client.send(burst);
        int refused = 0;
        std::string refusal;
        for (int i = 0; i < 101; ++i) {
            const auto r = client.read();
            ASSERT_TRUE(r) << i;
            if (r->status == 429) {
                ++refused;
                refusal = r->body;
            }
        }
        EXPECT_EQ(refused, c.refused);
        if (c.refused) {
            // The refusal names the bucket that ran out, for example "device:rl-1", along with its
            // capacity.
            const auto body = nlohmann::json::parse(refusal);
            EXPECT_EQ(body["key"], std::string("device:") + c.device);
            EXPECT_EQ(body["capacity"], 100);
        }
    }
}

namespace {
// Parses the body and sends it back as JSON, so a test can reach the server's own parsing errors
// and see how a value survives the round trip. The lambda is a coroutine but captures nothing, so
// it has no captures that could be lost while it is suspended.
Router jsonEchoRoutes() {
    Router r;
    r.post("/body", [](HttpRequest req) -> QCoro::Task<HttpResponse> {
        co_return jsonOk(readJsonBody(req));
    });
    return r;
}
}  // namespace

// Whatever a client sends, it gets a 4xx answer, never a server error.
TEST(RestServer, AnswersMalformedRequestsWithClientErrors) {
    RestServerFixture f;
    HttpLimits limits;
    // Short enough for the unfinished head to be answered well within the 3000 ms that each case
    // waits below.
    limits.headTimeout = std::chrono::milliseconds(300);
    limits.maxHeaderCount = 20;
    f.make(test::loopbackConfig(), limits).addRoutes("/t", jsonEchoRoutes());
    const quint16 port = f.start();
    // Builds a complete, correctly framed request around the given body, so these cases fail on
    // their JSON and not on their HTTP.
    const auto post = [](const std::string& body) {
        return HttpTestClient::format("POST", "/t/body", {{"Content-Type", "application/json"}},
                                      body)
            .toStdString();
    };
    // Builds 21 fields against a limit of 20, one too many. The blank line that ends the head is
    // added in the table.
    std::string manyFields = "GET /health HTTP/1.1\r\n";
    for (int i = 0; i < 21; ++i)
        manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* detailStart;  // null: not checked
    };
    // The last group is written out as raw bytes, since these requests are broken in their HTTP
    // framing. The 413 case sends no body at all, so the declared length alone is enough to refuse
    // it. The nesting case opens 100000 arrays inside one object and must be turned down without
    // exhausting the stack.
    const Case cases[] = {
        {"number out of range", post(R"({"lsn":1e400})"), 400, "Malformed JSON: "},
        {"negative number out of range", post(R"({"a":[-1e999]})"), 400, "Malformed JSON: "},
        {"cut-off JSON", post(R"({"a":)"), 400, "Malformed JSON: "},
        {"broken UTF-8 in a string", post("{\"a\":\"\xC3\"}"), 400, "Malformed JSON: "},
        {"not an object", post("[[1],[2]]"), 400, "Body must be a JSON object"},
        {"nested too deep",
         post("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"), 400,
         "Malformed JSON: nesting too deep"},
        {"empty body", post(""), 400, "Empty body"},
        {"asterisk target", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400, nullptr},
        {"garbage target", "GET \xFF\xFE HTTP/1.1\r\nHost: t\r\n\r\n", 400, nullptr},
        {"negative Content-Length", "POST /t/body HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400,
         "Invalid Content-Length"},
        {"body over the limit", "POST /t/body HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 413,
         nullptr},
        {"too many fields", manyFields + "\r\n", 431, nullptr},
        {"head never finished", "GET /health HTTP/1.1\r\nHost: t\r\n", 408, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each case, so that leftover bytes or a connection closed after an
        // error cannot affect the next one.
        HttpTestClient client(port);
        client.send(QByteArray::fromStdString(c.request));
        const auto r = client.read(3000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_EQ(r->header("content-type"), "application/problem+json");
        if (c.detailStart) {
            const std::string detail = nlohmann::json::parse(r->body)["detail"];
            EXPECT_TRUE(detail.starts_with(c.detailStart)) << detail;
        }
    }
    HttpTestClient client(port);
    // The largest power used here still fits a double, unlike 1e400 above, so it is accepted and
    // written back as 1e+300. It also shows the server still works after all the broken requests.
    EXPECT_EQ(client.request("POST", "/t/body", {}, R"({"lsn":1e300})").body, R"({"lsn":1e+300})");
}

// A body sent a byte now and then never completes in time: each such request is answered 408
// and its connection closed once the body deadline passes, however steadily the bytes come.
TEST(RestServer, TrickledBodiesAreCutAtTheirDeadline) {
    RestServerFixture f;
    HttpLimits limits;
    limits.bodyTimeout = std::chrono::milliseconds(400);
    f.make(test::loopbackConfig(), limits).addRoutes("/t", jsonEchoRoutes());
    const quint16 port = f.start();

    constexpr int kTricklers = 150;
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    for (int i = 0; i < kTricklers; ++i) {
        clients.push_back(std::make_unique<HttpTestClient>(port));
        // The head is complete and promises 100000 bytes, but just one byte of the body follows,
        // so it is the body deadline that applies and not the one for the head.
        clients.back()->send("POST /t/body HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n{");
    }
    // Sends each open connection another byte every 50 ms, about eight within the 400 ms deadline
    // and far from the promised 100000. A deadline that restarted with every byte would never pass
    // here.
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        for (auto& c : clients)
            if (c->connected()) c->send(" ");
    });
    trickle.start(50);
    std::vector<std::optional<test::RawResponse>> answers(kTricklers);
    // read(0) polls without waiting, and an answer once found is kept, so each pass asks only the
    // clients still missing one. Meanwhile spinUntil keeps the event loop going, which the trickle
    // timer needs in order to fire.
    ASSERT_TRUE(test::spinUntil(
        [&] {
            for (int i = 0; i < kTricklers; ++i)
                if (!answers[i]) answers[i] = clients[i]->read(0);
            return std::all_of(answers.begin(), answers.end(),
                               [](const auto& a) { return a.has_value(); });
        },
        30000));
    // Stopped before the closing is checked, so no more bytes are sent to connections that are
    // being closed.
    trickle.stop();
    for (const auto& a : answers) {
        EXPECT_EQ(a->status, 408);
        EXPECT_NE(a->body.find("Request body not received in time"), std::string::npos) << a->body;
    }
    for (auto& c : clients)
        EXPECT_TRUE(c->waitClosed(10000));

    // A body that comes whole in time is served as before.
    HttpTestClient client(port);
    EXPECT_EQ(client.request("POST", "/t/body", {}, R"({"a":1})").status, 200);
}

// A host's WebSockets are connections of that host too: they count towards its share, so one
// host cannot hold hundreds of them.
TEST(RestServer, WebSocketsCountTowardsTheirHostsShareOfConnections) {
    const auto lan = lanAddress();
    if (!lan) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    RestServerFixture f;
    ServerConfig config = test::loopbackConfig();
    config.host = "0.0.0.0";
    HttpLimits limits;
    // Four sockets fill the host's share exactly, so the next connection of either kind is the
    // first one over it.
    limits.maxConnectionsPerPeer = 4;
    f.make(config, limits);
    const quint16 port = f.start();
    // The number becomes the device id, so url(5) attaches as "t5", the name looked up in the hub
    // below.
    const auto url = [&](int i) {
        return QUrl(
            QString("ws://%1:%2/ws?deviceId=t%3&role=pos").arg(lan->toString()).arg(port).arg(i));
    };
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    for (int i = 0; i < 4; ++i) {
        sockets.push_back(std::make_unique<QWebSocket>());
        sockets.back()->open(url(i));
    }
    // open() returns before the handshake is done, so the test waits until the hub counts all
    // four.
    ASSERT_TRUE(test::spinUntil([&] { return f.server->hub().subscriberCount() == 4; }));

    HttpTestClient fromLan(*lan, port);
    // Nothing has been sent on this connection: the 429 comes on connecting, before any request.
    const auto r = fromLan.read(2000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    QWebSocket fifth;
    fifth.open(url(5));
    // A refusal shows up as something that does not happen, so the fifth socket gets 300 ms in
    // which it could have attached.
    test::spinFor(300);
    EXPECT_FALSE(f.server->hub().isAttached("t5"));
    // This machine itself is not capped.
    HttpTestClient local(port);
    EXPECT_EQ(local.request("GET", "/health").status, 200);

    sockets[0]->close();
    ASSERT_TRUE(test::spinUntil([&] { return f.server->hub().subscriberCount() == 3; }));
    // The hub has already dropped the socket; this pause lets the event loop finish closing the
    // connection before a new one asks for the freed place.
    test::spinFor(100);
    HttpTestClient again(*lan, port);
    EXPECT_EQ(again.request("GET", "/health").status, 200);
}

// A host of the network that opens connections and trickles a byte now and then must not lock
// every other client out: it only gets its own share of the connections.
TEST(RestServer, OneHostCannotTakeEveryConnection) {
    const auto lan = lanAddress();
    if (!lan) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    RestServerFixture f;
    ServerConfig config = test::loopbackConfig();
    config.host = "0.0.0.0";
    f.make(config);
    const quint16 port = f.start();
    // The same defaults that make() uses when no limits are passed, so the counts below follow
    // them if they change.
    const HttpLimits limits;

    std::vector<std::unique_ptr<HttpTestClient>> trickling;
    // This one host tries to open as many connections as the server allows in total, which would
    // leave no place for others if it had no share of its own.
    for (int i = 0; i < limits.maxConnections; ++i) {
        trickling.push_back(std::make_unique<HttpTestClient>(*lan, port));
        trickling.back()->send("G");  // the first byte of a head that never ends in time
    }
    int turnedAway = 0;
    for (auto& t : trickling) {
        // A refused connection has a 429 to read, while an admitted one has sent an unfinished
        // head and stays silent. Short waits keep the loop quick, and the last connection gets
        // 2000 ms so that late refusals can still arrive.
        if (auto r = t->read(t.get() == trickling.back().get() ? 2000 : 20)) {
            EXPECT_EQ(r->status, 429);
            ++turnedAway;
        }
    }
    // Only the host's own share is admitted and all connections beyond it are turned away, hence
    // the difference of the two limits.
    EXPECT_EQ(turnedAway, limits.maxConnections - limits.maxConnectionsPerPeer);

    // This machine (and any other host) is still served, over HTTP and WebSocket.
    HttpTestClient other(port);
    EXPECT_EQ(other.request("GET", "/health").status, 200);
    QWebSocket ws;
    ws.open(QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=t1&role=pos").arg(port)));
    EXPECT_TRUE(test::spinUntil([&] { return f.server->hub().isAttached("t1"); }));
    // Another byte makes the heads "GE", still unfinished, and the request after it shows that
    // this activity does not disturb other clients.
    for (auto& t : trickling)
        t->send("E");
    EXPECT_EQ(other.request("GET", "/health").status, 200);
}
