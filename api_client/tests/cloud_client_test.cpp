// The cloud client against a fake cloud on loopback: the bearer token and branch header with
// the refresh before expiry, retries of transient failures, the write call with its key, the
// error kinds and what the log lines may carry.
#include "api_client/src/cloud_client.h"

#include "api_client/tests/cloud_client_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace kelmor;
using namespace kelmor::test;
using namespace std::chrono_literals;

namespace {

// Runs n GETs of one path at the same time and gives their answers in the order sent, not the
// order they arrive. The path is taken by value because the coroutine keeps its own copy across
// suspensions; the client is a reference and must outlive the task.
QCoro::Task<std::vector<CloudResponse>> getMany(CloudClient& client, std::string path, int n) {
    std::vector<QCoro::Task<CloudResponse>> running;
    // A QCoro task starts running when it is called, not when it is awaited, so after this loop n
    // requests are under way together. Awaiting inside the loop would send them one after another,
    // and the tests of a shared refresh would prove nothing.
    for (int i = 0; i < n; ++i)
        running.push_back(client.http().get(path));
    std::vector<CloudResponse> out;
    // Waiting on a slow early task does not hold back the later ones, which are already running.
    for (auto& task : running)
        out.push_back(co_await std::move(task));
    co_return out;
}

// Whole milliseconds from the arrival of a to the arrival of b at the fake cloud, with the
// fraction cut off. The result is negative if b came first.
std::int64_t millisBetween(const FakeRequest& a, const FakeRequest& b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.receivedAt - a.receivedAt)
        .count();
}

}  // namespace

// The stored token ended a minute ago, so a call that went through the usual token handling would
// refresh first and make two requests. One request without bearer or branch shows that these six
// paths bypass it.
TEST(AuthInterceptor, LeavesSignInAndRefreshCallsUntouched) {
    const char* paths[] = {"/api/v1/pos/auth/login",   "/api/v1/pos/auth/refresh",
                           "/api/v1/kds/auth/login",   "/api/v1/kds/auth/refresh",
                           "/api/v1/admin/auth/login", "/api/v1/admin/auth/refresh"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        CloudClientFixture f;
        f.tokens->set("old-token", -60);  // long expired
        f.make();
        const CloudResponse r =
            runTask(f.client->http().post(path, OrderedJson{{"refreshToken", "r-1"}}));
        EXPECT_EQ(f.refreshCalls, 0);
        ASSERT_EQ(f.cloud.requests().size(), 1u);
        EXPECT_FALSE(f.cloud.requests()[0].header("Authorization"));
        EXPECT_FALSE(f.cloud.requests()[0].header("X-Branch-Id"));
        EXPECT_EQ(f.cloud.requests()[0].body, R"({"refreshToken":"r-1"})");
        // The fixture scripts an answer for the POS refresh path alone; the fake cloud answers the
        // other five with 404, which comes back as a plain answer and not as an error.
        EXPECT_EQ(r.status, std::string(path) == "/api/v1/pos/auth/refresh" ? 200 : 404);
    }
}

// Each row sets how long the stored token has left and checks two things: whether a refresh ran,
// and which token the request then carried. The rows at 20 and 40 seconds lie on either side of
// the limit.
TEST(AuthInterceptor, RefreshesOnlyWithinThirtySecondsOfExpiry) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> secondsLeft;  // none: no expiry stored
        // Goes into flags.skipProactiveRefresh, with which a request is sent on the old token even
        // when 20 seconds are left.
        bool skipRefresh;
        int refreshes;
        const char* bearer;
    };
    const Case cases[] = {
        {"20 s left", 20, false, 1, "Bearer new-token"},
        {"expired", -5, false, 1, "Bearer new-token"},
        {"40 s left", 40, false, 0, "Bearer old-token"},
        {"no expiry stored", std::nullopt, false, 0, "Bearer old-token"},
        {"20 s left, flagged", 20, true, 0, "Bearer old-token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudClientFixture f;
        f.cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, R"({"id":"u1"})")});
        if (c.secondsLeft) {
            f.tokens->set("old-token", *c.secondsLeft);
        } else {
            // The fixture's constructor stored an expiry an hour ahead, so it has to be removed
            // here; the token itself stays. Without an expiry the client takes the token as usable
            // and does not refresh.
            f.tokens->expiry.reset();
        }
        f.make();
        CloudRequestOptions options;
        options.flags.skipProactiveRefresh = c.skipRefresh;
        EXPECT_EQ(f.get("/api/v1/pos/me", options).status, 200);
        EXPECT_EQ(f.refreshCalls, c.refreshes);
        const auto me = f.cloud.requestsTo("GET", "/api/v1/pos/me");
        ASSERT_EQ(me.size(), 1u);
        EXPECT_EQ(me[0].header("Authorization"), c.bearer);
        // The refresh went out before the request it was made for.
        EXPECT_EQ(f.cloud.requests().size(), 1u + c.refreshes);
    }
}

// Twenty requests find the token 20 seconds from its end. The first to notice starts the refresh
// and the others must wait for that same one, then all go out with the new token.
TEST(AuthInterceptor, ConcurrentRequestsNearExpiryShareOneRefresh) {
    CloudClientFixture f;
    f.tokens->set("old-token", 20);
    // Replaces the fixture's immediate answer. The 150 ms hold the refresh open while the other
    // requests start, so they meet a refresh in progress and not one already finished.
    f.cloud.script("POST", "/api/v1/pos/auth/refresh",
                   {FakeAnswer::json(200, R"({"accessToken":"new-token","refreshToken":"r-2",)"
                                          R"("expiresIn":3600})")
                        .after(150ms)});
    f.cloud.script("GET", "/api/v1/pos/menu", {FakeAnswer::json(200, "[]")});
    f.make();
    const auto answers = runTask(getMany(*f.client, "/api/v1/pos/menu", 20));
    EXPECT_EQ(answers.size(), 20u);
    EXPECT_EQ(f.cloud.requestsTo("POST", "/api/v1/pos/auth/refresh").size(), 1u);
    const auto menu = f.cloud.requestsTo("GET", "/api/v1/pos/menu");
    ASSERT_EQ(menu.size(), 20u);
    for (const FakeRequest& r : menu)
        EXPECT_EQ(r.header("Authorization"), "Bearer new-token");
}

// A refresh that fails is not an error for the caller: the request still goes out with what is
// stored, and its own answer is returned.
TEST(AuthInterceptor, RequestGoesOnWhenTheRefreshFails) {
    CloudClientFixture f;
    f.tokens->set("old-token", 10);
    // A script with one answer repeats it for each later call, so both refreshes here are refused,
    // and so are both requests to the path scripted next.
    f.cloud.script("POST", "/api/v1/pos/auth/refresh", {FakeAnswer::json(401)});
    f.cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(401)});
    f.make();
    EXPECT_EQ(f.get("/api/v1/pos/me").status, 401);
    // Before the request (the token is near its end) and after its 401; neither stored a token,
    // so the request is not sent again.
    EXPECT_EQ(f.refreshCalls, 2);
    EXPECT_EQ(f.cloud.requestsTo("GET", "/api/v1/pos/me").size(), 1u);
    // A failed refresh by itself leaves the tokens alone. They are cleared when a request is
    // refused again after a refresh that worked, as a later test shows.
    EXPECT_EQ(f.tokens->clears, 0);
    EXPECT_EQ(f.cloud.requestsTo("GET", "/api/v1/pos/me")[0].header("Authorization"),
              "Bearer old-token");

    f.tokens->token.reset();  // a refresh that cleared the tokens: sent without a bearer
    EXPECT_EQ(f.get("/api/v1/pos/me").status, 401);
    EXPECT_FALSE(f.cloud.requestsTo("GET", "/api/v1/pos/me")[1].header("Authorization"));
}

// The token has an hour left, so nothing is refreshed beforehand; the 401 alone sets off the
// refresh. The second sending must read the token anew, or it would carry the refused one again.
TEST(AuthInterceptor, SendsARefusedRequestOnceMoreAfterARefresh) {
    CloudClientFixture f;
    f.cloud.script("GET", "/api/v1/pos/menu",
                   {FakeAnswer::json(401), FakeAnswer::json(200, R"({"ok":true})")});
    f.make();
    const CloudResponse r = f.get("/api/v1/pos/menu");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(f.refreshCalls, 1);
    const auto sent = f.cloud.requestsTo("GET", "/api/v1/pos/menu");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer old-token");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer new-token");
    EXPECT_EQ(sent[1].header("X-Branch-Id"), "branch-1");
}

// The counterpart of the shared refresh before expiry: here the token looks good for an hour and
// ten requests learn from their 401s that it is not. The delayed refresh answer lets the refusals
// gather while one refresh runs.
TEST(AuthInterceptor, RequestsRefusedTogetherShareOneRefresh) {
    CloudClientFixture f;
    f.cloud.script("POST", "/api/v1/pos/auth/refresh",
                   {FakeAnswer::json(200, R"({"accessToken":"new-token","refreshToken":"r-2",)"
                                          R"("expiresIn":3600})")
                        .after(100ms)});
    f.make();
    // The old token is refused, the new one taken.
    f.cloud.route("GET", "/api/v1/pos/menu", [](const FakeRequest& r, const FakeRouteParams&) {
        // The answer depends on the bearer and not on a scripted sequence, because with ten
        // requests in flight a sequence would hand out its answers by arrival, whatever token each
        // request carried.
        return r.header("Authorization") == "Bearer new-token" ? FakeAnswer::json(200, "[]")
                                                               : FakeAnswer::json(401);
    });
    const auto answers = runTask(getMany(*f.client, "/api/v1/pos/menu", 10));
    for (const CloudResponse& r : answers)
        EXPECT_EQ(r.status, 200);
    EXPECT_EQ(f.refreshCalls, 1);
    // Ten refused sendings and ten repeated ones.
    EXPECT_EQ(f.cloud.requestsTo("GET", "/api/v1/pos/menu").size(), 20u);
}

// When a request is refused even with a fresh token, the session is over: the tokens are cleared,
// onSessionRejected is called once, and the caller gets the 401 as an answer, not an exception.
TEST(AuthInterceptor, ARequestStillRefusedAfterTheRefreshEndsTheSession) {
    CloudClientFixture f;
    int rejected = 0;
    CloudClientSettings s = f.settings();
    // The callback holds a reference to the local counter, so it must be in the settings before
    // make() builds the client from them.
    s.onSessionRejected = [&rejected] { ++rejected; };
    f.cloud.script("GET", "/api/v1/pos/menu", {FakeAnswer::json(401)});
    f.make(std::move(s));
    AllLogLines logs;
    EXPECT_EQ(f.get("/api/v1/pos/menu").status, 401);
    EXPECT_EQ(f.refreshCalls, 1);
    // The first sending and one repeat. The second 401 does not start another refresh, which would
    // otherwise go round without end.
    EXPECT_EQ(f.cloud.requestsTo("GET", "/api/v1/pos/menu").size(), 2u);
    EXPECT_EQ(f.tokens->clears, 1);
    EXPECT_FALSE(f.tokens->token);
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(logs.of("cloud_client", LogLevel::Warning),
              std::vector<std::string>{"Refresh attempted but request still 401: clearing tokens"});

    // Signed out: the next refusal finds nothing to refresh with and clears nothing more.
    f.cloud.script("POST", "/api/v1/pos/auth/refresh", {FakeAnswer::json(401)});
    // With the refresh now refused no new token is stored, so this call stops at its first 401 and
    // does not reach the clearing above. Both counters keep their value of 1.
    EXPECT_EQ(f.get("/api/v1/pos/menu").status, 401);
    EXPECT_EQ(f.tokens->clears, 1);
    EXPECT_EQ(rejected, 1);
}

// The header is left out altogether for an empty branch; it is not sent with an empty value.
// Leaving it out has no effect on the bearer, which is checked in all three rows.
TEST(AuthInterceptor, NamesTheBranchUnlessThereIsNoneOrTheRequestSkipsIt) {
    struct Case {
        const char* branch;
        bool skip;
        // None means the header must be absent, which is different from being present and empty.
        std::optional<std::string> sent;
    };
    const Case cases[] = {{"branch-7", false, "branch-7"},
                          {"", false, std::nullopt},
                          {"branch-7", true, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.branch) + (c.skip ? " skipped" : ""));
        CloudClientFixture f;
        // The client asks for the branch through the fixture's callback, so setting the field
        // before the request is enough.
        f.branchId = c.branch;
        f.make();
        CloudRequestOptions options;
        options.flags.skipBranchHeader = c.skip;
        f.get("/api/v1/pos/places", options);
        ASSERT_EQ(f.cloud.requests().size(), 1u);
        EXPECT_EQ(f.cloud.requests()[0].header("X-Branch-Id"), c.sent);
        EXPECT_EQ(f.cloud.requests()[0].header("Authorization"), "Bearer old-token");
    }
}

// Follows one GET through its whole retry chain: one sending and three retries, after which the
// last 503 becomes the error. It is started without waiting for its end, so that the stored token
// can be changed between the first sending and the retries.
TEST(RetryInterceptor, RetriesAGetFourTimesAnswered503ThenFails) {
    CloudClientFixture f;
    f.cloud.script("GET", "/api/v1/pos/menu", {FakeAnswer::json(503, R"({"error":"busy"})")});
    f.make();
    AllLogLines logs;
    std::optional<CloudClientError> error;
    bool done = false;
    // The coroutine reaches f, error and done through the lambda object's captures, so the lambda
    // needs a name and must live until the call is done. A temporary lambda would leave the
    // resumed coroutine with dangling captures.
    auto call = [&]() -> QCoro::Task<void> {
        try {
            co_await f.client->http().get("/api/v1/pos/menu");
        } catch (const CloudClientError& e) {
            error = e;
        }
        done = true;
    };
    auto running = call();
    // The retries carry the headers as first sent, even when the stored token changes.
    ASSERT_TRUE(spinUntil([&] { return f.cloud.requests().size() == 1; }));
    f.tokens->set("changed-token", 3600);
    // The pauses alone add up to 100 + 200 + 400 = 700 ms, so this wait is given its own, larger
    // limit.
    ASSERT_TRUE(spinUntil([&] { return done; }, 10000));

    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CloudErrorKind::badAnswer);
    ASSERT_TRUE(error->response());
    EXPECT_EQ(error->response()->status, 503);
    EXPECT_EQ(error->response()->body, OrderedJson::parse(R"({"error":"busy"})"));
    // The error carries the request as last sent. The count starts at 0 for the first sending, so
    // 3 stands for the fourth.
    EXPECT_EQ(error->request().flags.retryAttempt, 3);
    const auto sent = f.cloud.requests();
    ASSERT_EQ(sent.size(), 4u);
    for (const FakeRequest& r : sent) {
        EXPECT_EQ(r.header("Authorization"), "Bearer old-token");
        EXPECT_EQ(r.header("X-Branch-Id"), "branch-1");
    }
    // The base delay of 100 ms doubles with each retry. Gaps are checked from below with a tenth
    // of slack, so at least 90, 180 and 360 ms; there is no upper bound, since a busy machine may
    // stretch them.
    const std::int64_t delays[] = {100, 200, 400};
    for (int i = 0; i < 3; ++i)
        EXPECT_GE(millisBetween(sent[i], sent[i + 1]), delays[i] * 9 / 10) << "retry " << i + 1;
    // The settings' factory is asked for a client once per retry, and not for the first sending.
    EXPECT_EQ(f.retryClients, 3);
    EXPECT_EQ(logs.of("api_client.retry", LogLevel::Fine),
              (std::vector<std::string>{"Retry 1/3 after 100ms: GET /api/v1/pos/menu",
                                        "Retry 2/3 after 200ms: GET /api/v1/pos/menu",
                                        "Retry 3/3 after 400ms: GET /api/v1/pos/menu"}));
    // One warning for the whole chain, although four 503s came in.
    EXPECT_EQ(logs.of("cloud_client", LogLevel::Warning),
              std::vector<std::string>{"✗ GET /api/v1/pos/menu: HTTP 503"});
    // One request line; the retries write none.
    EXPECT_EQ(logs.of("cloud_client", LogLevel::Fine),
              std::vector<std::string>{"→ GET /api/v1/pos/menu"});
}

// A plain POST is retried after a 502 as a GET would be, with the same body. The caller sees just
// the final 200, so the failure in between must not be logged as a warning.
TEST(RetryInterceptor, APostThatSucceedsOnRetryAnswersWithoutAnErrorLine) {
    CloudClientFixture f;
    f.cloud.script("POST", "/api/v1/pos/orders",
                   {FakeAnswer::json(502), FakeAnswer::json(200, R"({"id":"o-1"})")});
    f.make();
    AllLogLines logs;
    const CloudResponse r =
        runTask(f.client->http().post("/api/v1/pos/orders", OrderedJson{{"id", "o-1"}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, OrderedJson::parse(R"({"id":"o-1"})"));
    const auto sent = f.cloud.requestsTo("POST", "/api/v1/pos/orders");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body, sent[0].body);
    EXPECT_TRUE(logs.of("cloud_client", LogLevel::Warning).empty());
    // An answer won by a retry adds no line of its own; a call answered at the first sending does
    // get an answer line, as the logging test shows.
    EXPECT_EQ(logs.of("cloud_client", LogLevel::Fine),
              std::vector<std::string>{"→ POST /api/v1/pos/orders"});
}

// Below 500 the status is the caller's business and comes back as an answer, 408 and 429 included.
// 501 and 505 are errors but, unlike 502 and 503, are not tried again.
TEST(RetryInterceptor, ReturnsAnswersBelow500AndFailsOtherServerErrorsAtOnce) {
    struct Case {
        int status;
        bool answered;
    };
    // A 401 is repeated after a refresh (AuthInterceptor's tests).
    const Case cases[] = {{408, true}, {429, true},  {403, true},
                          {404, true}, {501, false}, {505, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        CloudClientFixture f;
        // The 200 in second place would be served if the client tried again, so a wrong retry
        // shows both in the request count and in the outcome.
        f.cloud.script("GET", "/api/v1/pos/staff",
                       {FakeAnswer::json(c.status), FakeAnswer::json(200)});
        f.make();
        const auto error = f.errorOf([&] { return f.client->http().get("/api/v1/pos/staff"); });
        EXPECT_EQ(error.has_value(), !c.answered);
        if (error) {
            EXPECT_EQ(error->kind(), CloudErrorKind::badAnswer);
            EXPECT_EQ(error->response()->status, c.status);
        }
        EXPECT_EQ(f.cloud.requests().size(), 1u);
        // A 403 in particular must not be taken for a stale token.
        EXPECT_EQ(f.refreshCalls, 0);
        EXPECT_EQ(f.retryClients, 0);
    }
    // Beyond the status, the body of a 429 has to reach the caller, who may need the waiting time
    // in it.
    CloudClientFixture f;
    f.cloud.script("GET", "/api/v1/pos/staff", {FakeAnswer::json(429, R"({"retryAfter":3})")});
    f.make();
    const CloudResponse r = f.get("/api/v1/pos/staff");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, OrderedJson::parse(R"({"retryAfter":3})"));
}

// Nothing listens on the port, so each attempt fails before any answer exists. A write with
// disableRetry gives up after the first attempt; the other goes through all three retries.
TEST(RetryInterceptor, RetriesConnectionFailuresUnlessTheWriteSaysNot) {
    struct Case {
        bool disableRetry;
        int retries;
    };
    for (const Case c : {Case{true, 0}, Case{false, 3}}) {
        SCOPED_TRACE(c.disableRetry);
        CloudClientFixture f;
        CloudClientSettings s = f.settings();
        s.http.baseUrl = "http://127.0.0.1:" + std::to_string(closedPort());
        // Keeps the three pauses to 10 + 20 + 40 = 70 ms.
        s.retry.baseDelay = 10ms;
        f.make(s);
        const auto error = f.errorOf([&] {
            return f.client->mutate(CloudWrite{.method = "POST",
                                               .path = "/api/v1/pos/rooms",
                                               .idempotencyKey = "k-1",
                                               .data = OrderedJson{{"name", "Hall"}},
                                               .disableRetry = c.disableRetry});
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), CloudErrorKind::connectionFailure);
        EXPECT_FALSE(error->response());
        EXPECT_EQ(f.retryClients, c.retries);
        // 0 when the first attempt was the last, 3 when the retries ran out.
        EXPECT_EQ(error->request().flags.retryAttempt, c.retries);
    }
}

// delayFor counts from 0 and gives the base delay doubled n times: 500 ms for 0, 8000 for 4. For 5
// it would be 16000, so the limit of 10000 applies from there on.
TEST(RetryInterceptor, DelaysDoubleUpToTheLimit) {
    RetryInterceptor retry({}, RetryPolicy{.baseDelay = 500ms, .maxDelay = 10'000ms});
    const std::int64_t expected[] = {500, 1000, 2000, 4000, 8000, 10000, 10000};
    for (int n = 0; n < 7; ++n)
        EXPECT_EQ(retry.delayFor(n).count(), expected[n]) << n;
    // Doubling 200 times would overflow a 64-bit count, so the limit must hold without that
    // product ever being formed.
    EXPECT_EQ(retry.delayFor(200).count(), 10000);
}

// The write's key becomes the Idempotency-Key header unless extraHeaders names that header itself.
// Names are matched without regard to case, so the lower-case one in the second row replaces the
// key and is not sent beside it.
TEST(CloudClientMutate, SendsTheIdempotencyKeyUnlessAnExtraHeaderReplacesIt) {
    CloudClientFixture f;
    f.cloud.script("PATCH", "/api/v1/pos/orders/o-1/status", {FakeAnswer::json(200)});
    f.make();
    struct Case {
        const char* key;
        CloudHeaders extra;
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {"k-1", {}, "k-1"},
        {"k-2", {{"idempotency-key", "explicit"}}, "explicit"},
        {"", {}, std::nullopt},  // nothing to de-duplicate by
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The rows share one fake cloud, whose list of requests keeps growing, so each row
        // measures from the count before it.
        const std::size_t before = f.cloud.requests().size();
        runTask(f.client->mutate(CloudWrite{.method = "PATCH",
                                            .path = "/api/v1/pos/orders/o-1/status",
                                            .idempotencyKey = c.key,
                                            .data = OrderedJson{{"status", "READY"}},
                                            .queryParameters = {{"note", "a&b=c+d é"}},
                                            .extraHeaders = c.extra}));
        ASSERT_EQ(f.cloud.requests().size(), before + 1);
        const FakeRequest r = f.cloud.requests().back();
        EXPECT_EQ(r.header("Idempotency-Key"), c.sent);
        // Looking a header up by name yields one value and would hide a duplicate, so the raw list
        // is counted, whatever the case of the names.
        int keyHeaders = 0;
        for (const auto& [name, value] : r.headers)
            keyHeaders +=
                QString::fromStdString(name).compare("idempotency-key", Qt::CaseInsensitive) == 0;
        EXPECT_EQ(keyHeaders, c.sent ? 1 : 0);
        // Each character with a meaning in a query is escaped inside the value: & as %26, = as
        // %3D, + as %2B. The space becomes %20 and not a plus sign, and é its two UTF-8 bytes, C3
        // and A9.
        EXPECT_EQ(r.query, "note=a%26b%3Dc%2Bd%20%C3%A9");
        EXPECT_EQ(r.body, R"({"status":"READY"})");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
}

// A 409 is returned, not thrown, so the caller can tell a duplicate from a failure. The test also
// pins down how the fake cloud treats keys, which other tests of writes can build on.
TEST(CloudClientMutate, AnswersEveryStatusBelow500AndTheCloudRepeatsAKeysFirstAnswer) {
    CloudClientFixture f;
    f.cloud.script("POST", "/api/v1/pos/payments",
                   {FakeAnswer::json(409, R"({"code":"duplicate"})"),
                    FakeAnswer::json(201, R"({"id":"p-2"})")});
    f.make();
    const auto write = [&](const char* key, const char* id) {
        return runTask(f.client->mutate(CloudWrite{.method = "POST",
                                                   .path = "/api/v1/pos/payments",
                                                   .idempotencyKey = key,
                                                   .data = OrderedJson{{"id", id}}}));
    };
    EXPECT_EQ(write("k-1", "p-1").status, 409);
    // The same key for another payment: the cloud answers what it answered the key first.
    const CloudResponse collided = write("k-1", "p-2");
    EXPECT_EQ(collided.status, 409);
    EXPECT_EQ(collided.body, OrderedJson::parse(R"({"code":"duplicate"})"));
    // The repeated key was served from memory and did not use up a scripted answer, so the 201 is
    // still there for the new key.
    EXPECT_EQ(write("k-2", "p-2").status, 201);
    const auto sent = f.cloud.requestsTo("POST", "/api/v1/pos/payments");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[0].replayed);
    EXPECT_TRUE(sent[1].replayed);
    EXPECT_FALSE(sent[2].replayed);
}

// A line break in a header value would let the rest of it pass as a header of its own. The call
// must fail before anything is sent, and without a retry, since the same value would fail again.
TEST(CloudClientMutate, RefusesHeaderValuesWithLineBreaksWithoutSending) {
    CloudClientFixture f;
    f.make();
    const auto error = f.errorOf([&] {
        return f.client->mutate(CloudWrite{.method = "POST",
                                           .path = "/api/v1/pos/customers",
                                           .idempotencyKey = "k-1\r\nX-Admin: 1",
                                           .data = OrderedJson::object()});
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CloudErrorKind::other);
    // The message may end up in a log, so it must not repeat the refused value.
    EXPECT_EQ(std::string(error->what()).find("X-Admin"), std::string::npos);
    // Gives the event loop time to deliver a request sent by mistake; checked at once, the list
    // would be empty either way.
    spinFor(50);
    EXPECT_TRUE(f.cloud.requests().empty());
    EXPECT_EQ(f.retryClients, 0);
}

// Each row brings about one failure and names the kind it must be reported as. An answer with
// status 200 still counts as a failure when its body cannot be parsed, including well-formed JSON
// nested 100000 levels deep.
TEST(CloudHttpClient, TellsTheErrorKindsApart) {
    struct Case {
        const char* name;
        FakeAnswer answer;
        bool refused;  // send to a port nobody listens on
        std::chrono::milliseconds clientReceiveTimeout;
        // None leaves the client's own limit in force; a value takes its place for this request.
        std::optional<std::chrono::milliseconds> requestReceiveTimeout;
        CloudErrorKind kind;
    };
    const Case cases[] = {
        {"accepted, never answered", FakeAnswer::hang(), false, 300ms, std::nullopt,
         CloudErrorKind::receiveTimeout},
        // The client alone would wait long enough for this answer; the request's own limit not.
        {"per-request receive limit", FakeAnswer::json(200).after(1000ms), false, 5000ms, 150ms,
         CloudErrorKind::receiveTimeout},
        {"closed without an answer", FakeAnswer::close(), false, 300ms, std::nullopt,
         CloudErrorKind::connectionFailure},
        {"refused", FakeAnswer::json(200), true, 300ms, std::nullopt,
         CloudErrorKind::connectionFailure},
        {"JSON that is not", FakeAnswer::json(200, "{\"a\":"), false, 300ms, std::nullopt,
         CloudErrorKind::other},
        {"JSON nested deeper than any answer",
         FakeAnswer::json(200,
                          "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"),
         false, 300ms, std::nullopt, CloudErrorKind::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudClientFixture f;
        CloudClientSettings s = f.settings();
        s.http.receiveTimeout = c.clientReceiveTimeout;
        if (c.refused) s.http.baseUrl = "http://127.0.0.1:" + std::to_string(closedPort());
        f.make(s);
        f.cloud.script("GET", "/api/v1/pos/me", {c.answer});
        CloudRequestOptions options;
        // Without this, the failures that are normally retried would be repeated after growing
        // pauses before they surfaced.
        options.flags.noRetry = true;
        options.receiveTimeout = c.requestReceiveTimeout;
        const auto error =
            f.errorOf([&] { return f.client->http().get("/api/v1/pos/me", options); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind)
            << cloudErrorKindName(error->kind()) << ": " << error->what();
    }
}

// The content type decides how a body is read: text is kept as a JSON string without being parsed,
// and an empty body becomes null and not a parse error, even when it is labelled JSON.
TEST(CloudHttpClient, KeepsTextAnswersAsTextAndEmptyAnswersAsNull) {
    CloudClientFixture f;
    FakeAnswer text = FakeAnswer::json(404, "<html>not here</html>");
    text.contentType = "text/html";
    f.cloud.script("GET", "/text", {text});
    f.cloud.script("DELETE", "/empty", {FakeAnswer::json(204, "")});
    f.make();
    const CloudResponse t = f.get("/text");
    EXPECT_EQ(t.status, 404);
    EXPECT_EQ(t.body, "<html>not here</html>");
    const CloudResponse e =
        runTask(f.client->http().send(CloudRequest{.method = "DELETE", .path = "/empty"}));
    EXPECT_EQ(e.status, 204);
    EXPECT_TRUE(e.body.is_null());
    // The request had no body, so it must not claim a type for one.
    EXPECT_FALSE(f.cloud.requestsTo("DELETE", "/empty")[0].header("Content-Type"));
}

// The address is checked when the client is made, so a bad setting shows at once and not at the
// first request. The four cases are an empty address, one without a scheme, one with an
// unsupported scheme and one without a host.
TEST(CloudHttpClient, RefusesABaseUrlItCannotUse) {
    for (const char* url : {"", "cloud.example.uz", "ftp://cloud.example.uz", "https://"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(CloudHttpClient(CloudHttpOptions{.baseUrl = url}), std::invalid_argument);
    }
    // The address is valid here, so the exception can come only from the certificate text.
    EXPECT_THROW(CloudHttpClient(CloudHttpOptions{.baseUrl = "https://cloud.example.uz",
                                                  .extraTrustRootsPem = "not a certificate"}),
                 std::invalid_argument);
}

// Puts a marked value in each place that could leak: bearer, idempotency key, query, and the
// bodies sent and received. One call succeeds and one fails after its retries, so the request,
// answer, retry and error lines are all covered.
TEST(CloudClientLogging, NoLineCarriesAHeaderValueOrABody) {
    CloudClientFixture f;
    f.tokens->set("tok-SECRET-1", 3600);
    f.cloud.script("POST", "/api/v1/pos/auth/login",
                   {FakeAnswer::json(200, R"({"accessToken":"tok-SECRET-2",)"
                                          R"("refreshToken":"ref-SECRET-3","expiresIn":60})")});
    f.cloud.script("POST", "/api/v1/pos/customers",
                   {FakeAnswer::json(503, R"({"echo":"pw-SECRET-4"})")});
    f.make();
    AllLogLines logs;
    runTask(
        f.client->http().post("/api/v1/pos/auth/login", OrderedJson{{"email", "op@example.uz"},
                                                                    {"password", "pw-SECRET-4"}}));
    // The error itself is of no interest; errorOf is used to catch it so that the test goes on to
    // the log.
    f.errorOf([&] {
        return f.client->mutate(CloudWrite{.method = "POST",
                                           .path = "/api/v1/pos/customers",
                                           .idempotencyKey = "key-SECRET-5",
                                           .data = OrderedJson{{"phone", "pw-SECRET-4"}},
                                           .queryParameters = {{"q", "q-SECRET-6"}}});
    });
    // The lines hold method, path and status. The query of the second call is missing from its
    // line, and a call that failed has no answer line.
    EXPECT_EQ(
        logs.of("cloud_client", LogLevel::Fine),
        (std::vector<std::string>{"→ POST /api/v1/pos/auth/login", "← 200 /api/v1/pos/auth/login",
                                  "→ POST /api/v1/pos/customers"}));
    // With no records the loop below would pass without having checked anything.
    ASSERT_FALSE(logs.records.empty());
    // Goes through the records of all loggers and levels in their final formatted form, so text
    // added by the formatting is searched as well.
    for (const LogRecord& r : logs.records) {
        const std::string line = formatLogRecord(r);
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("op@example.uz"), std::string::npos) << line;
    }
}
