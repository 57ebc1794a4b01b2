// The logging, CORS and error envelope stages around a handler.
#include "core/utils/logger.h"
#include "server/rest/api_exception.h"
#include "server/rest/middleware/cors_middleware.h"
#include "server/rest/middleware/error_envelope_middleware.h"
#include "server/rest/middleware/logging_middleware.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace kelmor;

namespace {
// Calls thrower inside the coroutine body, so the exception comes out when the task is awaited and
// not from the call that creates it. The co_return is what makes the lambda a coroutine, even
// though it is not reached when thrower throws. The captured thrower lives in the closure and not
// in the coroutine frame, so the handler must outlive the task.
Handler throwing(std::function<void()> thrower) {
    return [thrower](HttpRequest) -> QCoro::Task<HttpResponse> {
        thrower();
        co_return HttpResponse{};
    };
}
}  // namespace

TEST(ErrorEnvelope, TurnsRefusalsIntoProblemAnswers) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        const char* accept;
        int status;
        const char* contentType;
        const char* body;  // null: not compared
    };
    // Bodies are compared as text, so the order of members counts too. In the first case the
    // extension "title" replaces the standard title in its place, while the two version numbers
    // are appended after "instance".
    const Case cases[] = {
        {"conflict with extensions",
         [] {
             throw ApiException::preconditionFailed(
                 "stale",
                 OrderedJson{{"expectedVersion", 2}, {"currentVersion", 3}, {"title", "Mine"}});
         },
         "application/json", 412, "application/problem+json",
         R"({"type":"about:blank","title":"Mine","status":412,"detail":"stale","instance":"/api/v1/x","expectedVersion":2,"currentVersion":3})"},
        {"own status and title",
         [] { throw ApiException(503, "Service Unavailable", "cloud down"); }, "*/*", 503,
         "application/problem+json",
         R"({"type":"about:blank","title":"Service Unavailable","status":503,"detail":"cloud down","instance":"/api/v1/x"})"},
        {"browser refused with 401", [] { throw ApiException::unauthorized("no"); }, "text/html",
         404, "text/html; charset=utf-8", nullptr},
        {"browser refused with 403", [] { throw ApiException::forbidden("no"); }, "text/html", 403,
         "application/problem+json", nullptr},
    };
    // The two browser cases differ on purpose: with Accept text/html a 401 becomes a 404 HTML
    // page, but a 403 keeps its status and its problem+json body.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Handler h = errorEnvelopeMiddleware()(throwing(c.thrower));
        // The query is there to show that "instance" holds the path alone: /api/v1/x?q=1 is
        // reported as /api/v1/x.
        const HttpResponse r =
            test::runTask(h(HttpRequest::make("GET", "/api/v1/x?q=1", {{"Accept", c.accept}})));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers.get("content-type"), c.contentType);
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

TEST(ErrorEnvelope, KeepsInternalErrorTextsInTheLog) {
    const Handler h = errorEnvelopeMiddleware()(
        throwing([] { throw std::runtime_error("no such table: orders_v2"); }));
    std::vector<LogRecord> severe;
    // The sink writes into a local vector by reference, so it has to be unsubscribed before the
    // test returns.
    const auto sink = logging::subscribe([&](const LogRecord& r) {
        if (r.level == LogLevel::Severe) severe.push_back(r);
    });
    const HttpResponse r =
        test::runTask(h(HttpRequest::make("POST", "/api/v1/x", {{"X-Request-Id", "rid-1"}})));
    logging::unsubscribe(sink);
    EXPECT_EQ(r.status, 500);
    // The exception's text must not reach the client. The answer carries the request id instead,
    // both in its own field and inside the detail, and the text itself is found in the one Severe
    // record.
    EXPECT_EQ(r.body.find("orders_v2"), std::string::npos);
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["title"], "Internal Server Error");
    EXPECT_EQ(body["requestId"], "rid-1");
    EXPECT_NE(body["detail"].get<std::string>().find("rid-1"), std::string::npos);
    ASSERT_EQ(severe.size(), 1u);
    EXPECT_EQ(severe[0].logger, "rest.error");
    EXPECT_NE(severe[0].message.find("no such table: orders_v2"), std::string::npos);
}

TEST(RequestLogging, LogsOneLinePerRequestUnderItsId) {
    const Handler inner = [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        // handlers see the id the answer will carry
        co_return HttpResponse::text(201, r.header("x-request-id").value_or("?"), "text/plain");
    };
    // Logging is the outermost stage, so the request id is settled before the handler reads it,
    // and the logged status is the one that comes back through CORS.
    const Handler h = loggingMiddleware()(corsMiddleware()(inner));
    std::vector<std::string> lines;
    const auto sink = logging::subscribe([&](const LogRecord& r) {
        if (r.logger == "rest") lines.push_back(r.message);
    });
    const HttpResponse kept =
        test::runTask(h(HttpRequest::make("POST", "/a?b=c", {{"X-Request-Id", "abc"}})));
    // This id holds a bracket and spaces and could pass for the end of one log prefix and the
    // start of another entry. It is replaced by a new id of eight characters, which the handler,
    // the answer's header and the log line then share.
    const HttpResponse forged = test::runTask(
        h(HttpRequest::make("POST", "/a", {{"X-Request-Id", "x] GET /admin → 200"}})));
    logging::unsubscribe(sink);
    EXPECT_EQ(kept.headers.get("X-Request-Id"), "abc");
    EXPECT_EQ(kept.body, "abc");
    EXPECT_EQ(kept.headers.get("Access-Control-Allow-Origin"), "*");
    const std::string newId = forged.headers.get("X-Request-Id").value_or("");
    EXPECT_EQ(newId.size(), 8u);
    EXPECT_EQ(forged.body, newId);
    ASSERT_EQ(lines.size(), 2u);
    // The query is left out of the line: /a?b=c is logged as /a. The comparison stops at the
    // opening parenthesis, so what follows it is not fixed here.
    EXPECT_TRUE(lines[0].starts_with("[abc] POST /a → 201 (")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[" + newId + "] POST /a → 201 (")) << lines[1];
}

TEST(RequestLogging, AcceptsOnlyPlainRequestIds) {
    struct Case {
        std::string id;
        bool ok;
    };
    // The accepted length runs from 1 to 64, tested at 64 and 65. Letters, digits, dash,
    // underscore and dot pass; a space, a line break, a closing bracket and a non-ASCII letter do
    // not.
    const Case cases[] = {{"abc", true},
                          {"A-1_b.2", true},
                          {std::string(64, 'x'), true},
                          {"", false},
                          {std::string(65, 'x'), false},
                          {"a b", false},
                          {"a\nb", false},
                          {"a]b", false},
                          {"ä", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(isAcceptableRequestId(c.id), c.ok);
    }
}

// The path is the client's decoded text: in the log it stays on one line, valid and short.
TEST(RequestLogging, WritesTheClientsPathEscapedAndCut) {
    const Handler inner = [](HttpRequest) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::text(404, "", "text/plain");
    };
    const Handler h = loggingMiddleware()(inner);
    std::vector<std::string> lines;
    const auto sink = logging::subscribe([&](const LogRecord& r) {
        if (r.logger == "rest") lines.push_back(r.message);
    });
    // The path arrives percent-encoded and is decoded before it is logged. CR and LF then appear
    // as the visible text \x0d and \x0a, while %20 is a plain space and the brackets stay as they
    // are.
    test::runTask(
        h(HttpRequest::make("GET", "/a%0D%0A[x]%20GET%20/admin%FF", {{"X-Request-Id", "r1"}})));
    test::runTask(
        h(HttpRequest::make("GET", "/" + std::string(5000, 'b'), {{"X-Request-Id", "r2"}})));
    logging::unsubscribe(sink);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("[r1] GET /a\\x0d\\x0a[x] GET /admin")) << lines[0];
    EXPECT_EQ(lines[0].find_first_of("\r\n"), std::string::npos);
    EXPECT_TRUE(lines[1].starts_with("[r2] GET /bbb")) << lines[1];
    // The bound covers the whole line, including id, method and status, for a path of 5001
    // characters.
    EXPECT_LT(lines[1].size(), 400u);
}
