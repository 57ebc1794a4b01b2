// Replay of retried writes: one handler run per scope, byte-equal replays, refusals of reused
// keys, and which answers are kept.
#include "server/rest/middleware/idempotency_middleware.h"

#include "core/utils/logger.h"
#include "server/core/services/in_memory_idempotency_store.h"
#include "server/rest/body_fingerprint.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QTimer>

using namespace kelmor;

namespace {

// Knobs and counter shared between a test and its handler. The handler holds the same object
// through a shared_ptr, so a test can change a field between two requests and read runs
// afterwards.
struct Behaviour {
    int runs = 0;
    int status = 201;
    int delayMs = 0;
    bool fail = false;
    bool noStore = false;
};

// Puts the run number into the body, so a replay can be told from a second run: the first run
// answers {"run":1,...}, a rerun {"run":2,...}. Comparing bodies therefore proves more than
// comparing statuses.
Handler countingHandler(std::shared_ptr<Behaviour> b) {
    return [b](HttpRequest r) -> QCoro::Task<HttpResponse> {
        // Counted before the wait and before the throw, so slow and failing runs count too. The
        // local copy keeps this run's number even if another run starts during the wait.
        const int run = ++b->runs;
        if (b->delayMs > 0) {
            // The timer lives in the coroutine frame across the co_await. Suspending here keeps
            // the request in flight while the test sends another one.
            QTimer t;
            t.setSingleShot(true);
            t.start(b->delayMs);
            co_await t;
        }
        if (b->fail) throw std::runtime_error("handler failed");
        HttpResponse resp = HttpResponse::text(
            b->status, R"({"run":)" + std::to_string(run) + R"(,"body":")" + r.body + "\"}",
            "application/json; charset=utf-8");
        resp.noStore = b->noStore;
        co_return resp;
    };
}

// Two calls with the same arguments make a request and its exact retry. An empty key or device
// leaves the header out altogether instead of sending it empty.
HttpRequest post(const std::string& path, const std::string& body, const std::string& key = "k1",
                 const std::string& device = "dev-1", const std::string& method = "POST") {
    HttpHeaders h;
    if (!key.empty()) h.set("Idempotency-Key", key);
    if (!device.empty()) h.set("X-Device-Id", device);
    return HttpRequest::make(method, path, h, body);
}

// The handler is built from store and behaviour, so both must stay declared before it: members are
// initialised in declaration order.
struct Rig {
    std::shared_ptr<Behaviour> behaviour = std::make_shared<Behaviour>();
    std::shared_ptr<InMemoryIdempotencyStore> store = std::make_shared<InMemoryIdempotencyStore>();
    Handler handler;
    explicit Rig(std::chrono::seconds lifetime = std::chrono::hours(24))
        : handler(idempotencyMiddleware(store, lifetime)(countingHandler(behaviour))) {}
    // Waits for the answer, so successive sends are retries after completion. Tests that need
    // overlapping requests call handler directly and hold the tasks.
    HttpResponse send(HttpRequest r) { return test::runTask(handler(std::move(r))); }
};

class FailingStore : public IdempotencyStore {
public:
    QCoro::Task<std::optional<IdempotentAnswer>> lookup(IdempotencyScope, std::int64_t) override {
        co_return std::nullopt;
    }
    // The unreachable co_return makes this a coroutine, so the exception is carried by the task
    // and surfaces when it is awaited. Without it the throw would leave the call itself.
    QCoro::Task<void> store(IdempotencyScope, IdempotentAnswer) override {
        throw std::runtime_error("disk full");
        co_return;
    }
};

}  // namespace

TEST(IdempotencyMiddleware, ConcurrentTwinsRunTheHandlerOnce) {
    Rig rig;
    rig.behaviour->delayMs = 50;
    // QCoro tasks start running when called, so the first request is already waiting on its 50 ms
    // timer when the second arrives. Awaiting the first before creating the second would test a
    // stored replay instead.
    auto first = rig.handler(post("/api/v1/pos/orders", R"({"a":1})"));
    auto second = rig.handler(post("/api/v1/pos/orders", R"({"a":1})"));
    const HttpResponse a = test::runTask(std::move(first));
    const HttpResponse b = test::runTask(std::move(second));
    EXPECT_EQ(rig.behaviour->runs, 1);
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(b.status, 201);
    EXPECT_EQ(b.body, a.body);
    // Only the twin is marked as a replay; the request that ran the handler gets its answer
    // unmarked.
    EXPECT_FALSE(a.headers.has("X-Idempotent-Replay"));
    EXPECT_EQ(b.headers.get("X-Idempotent-Replay"), "true");
    EXPECT_EQ(b.headers.get("content-type"), "application/json; charset=utf-8");
}

// A terminal reads the version and the new record's address from the headers of the answer:
// a replay from the store or from a twin in flight carries them as the first answer did.
TEST(IdempotencyMiddleware, ReplaysCarryTheFirstAnswersHeaders) {
    auto runs = std::make_shared<int>(0);
    const Handler h = idempotencyMiddleware(
        std::make_shared<InMemoryIdempotencyStore>(),
        std::chrono::hours(1))([runs](HttpRequest) -> QCoro::Task<HttpResponse> {
        ++*runs;
        QTimer t;
        t.setSingleShot(true);
        t.start(20);
        co_await t;
        // A 400 with its own content type shows that a kept error answer is replayed with that
        // type, not with a default one.
        HttpResponse r = HttpResponse::text(400, R"({"status":400})", "application/problem+json");
        r.headers.set("ETag", "\"3\"");
        r.headers.set("Location", "/api/v1/pos/orders/o-1");
        co_return r;
    });
    auto first = h(post("/p", "{}"));
    auto twin = h(post("/p", "{}"));
    const HttpResponse a = test::runTask(std::move(first));
    const HttpResponse b = test::runTask(std::move(twin));
    // Sent after both earlier requests have finished, so this answer comes from the store, while b
    // came from the run in flight.
    const HttpResponse stored = test::runTask(h(post("/p", "{}")));
    EXPECT_EQ(*runs, 1);
    for (const HttpResponse* replayed : {&b, &stored}) {
        EXPECT_EQ(replayed->status, 400);
        EXPECT_EQ(replayed->body, a.body);
        EXPECT_EQ(replayed->headers.get("content-type"), "application/problem+json");
        EXPECT_EQ(replayed->headers.get("ETag"), "\"3\"");
        EXPECT_EQ(replayed->headers.get("Location"), "/api/v1/pos/orders/o-1");
        EXPECT_EQ(replayed->headers.get("X-Idempotent-Replay"), "true");
    }
}

TEST(IdempotencyMiddleware, KeepsFinalAnswersButNotTemporaryRefusals) {
    struct Case {
        int status;
        bool replayed;
    };
    // Here 200, 201, 400 and 404 are kept, so a retry leaves runs at 1. The others may turn out
    // differently later, so their retry reaches the handler again and runs becomes 2.
    const Case cases[] = {{200, true},  {201, true},  {400, true},  {401, false},
                          {403, false}, {404, true},  {409, false}, {412, false},
                          {423, false}, {429, false}, {500, false}, {503, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // A new rig for each case, because all cases send the same key and path and a kept answer
        // would leak into the next one.
        Rig rig;
        rig.behaviour->status = c.status;
        const HttpResponse first = rig.send(post("/p", "{}"));
        const HttpResponse retry = rig.send(post("/p", "{}"));
        EXPECT_EQ(first.status, c.status);
        EXPECT_EQ(retry.status, c.status);
        EXPECT_EQ(rig.behaviour->runs, c.replayed ? 1 : 2);
        EXPECT_EQ(retry.headers.has("X-Idempotent-Replay"), c.replayed);
        if (c.replayed) {
            EXPECT_EQ(retry.body, first.body);
        }
    }
}

TEST(IdempotencyMiddleware, ScopesKeysByDeviceMethodAndPath) {
    struct Case {
        const char* name;
        HttpRequest retry;
        int runs;
        int status;
    };
    const std::string body = R"({"x":1})";
    // One run with 201 means a replay, two runs mean a separate scope, and one run with 422 means
    // the key was reused with another body. The query is not part of the scope: /p?x=2 gets the
    // answer kept for /p.
    const Case cases[] = {
        {"same request", post("/p", body), 1, 201},
        {"query differs", post("/p?x=2", body), 1, 201},
        {"other device", post("/p", body, "k1", "dev-2"), 2, 201},
        {"no device", post("/p", body, "k1", ""), 2, 201},
        {"other path", post("/q", body), 2, 201},
        {"other method", post("/p", body, "k1", "dev-1", "PUT"), 2, 201},
        {"other body", post("/p", R"({"x":2})"), 1, 422},
        {"other key", post("/p", body, "k2"), 2, 201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.send(post("/p", body));
        const HttpResponse r = rig.send(c.retry);
        EXPECT_EQ(rig.behaviour->runs, c.runs);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 422) {
            EXPECT_EQ(r.headers.get("content-type"), "application/problem+json");
        }
    }
}

TEST(IdempotencyMiddleware, RefusesATwinInFlightWithAnotherBody) {
    Rig rig;
    rig.behaviour->delayMs = 50;
    auto first = rig.handler(post("/p", "{\"a\":1}"));
    // The first request has no stored answer yet when this one arrives, so the differing body has
    // to be noticed against the request in flight. The refusal must not disturb the first, which
    // still ends with 201.
    const HttpResponse other = test::runTask(rig.handler(post("/p", "{\"a\":2}")));
    EXPECT_EQ(other.status, 422);
    EXPECT_EQ(test::runTask(std::move(first)).status, 201);
    EXPECT_EQ(rig.behaviour->runs, 1);
}

TEST(IdempotencyMiddleware, LeavesOtherRequestsAlone) {
    struct Case {
        const char* name;
        HttpRequest request;
    };
    // Both requests are repeated unchanged, so two runs show that a key on a GET has no effect and
    // that a write without a key is never matched to an earlier one.
    const Case cases[] = {
        {"GET with a key", post("/p", "", "k1", "dev-1", "GET")},
        {"POST without a key", post("/p", "{}", "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.send(c.request);
        const HttpResponse again = rig.send(c.request);
        EXPECT_EQ(rig.behaviour->runs, 2);
        EXPECT_FALSE(again.headers.has("X-Idempotent-Replay"));
        EXPECT_EQ(again.headers.get("content-type"), "application/json; charset=utf-8");
    }
}

TEST(IdempotencyMiddleware, NeverKeepsAnswersThatCarryCredentials) {
    Rig rig;
    // A 200 would normally be kept, so noStore alone accounts for the second run. The size check
    // also rules out an answer that is held but not replayed.
    rig.behaviour->status = 200;
    rig.behaviour->noStore = true;
    rig.send(post("/api/v1/pos/auth/login", "{}"));
    rig.send(post("/api/v1/pos/auth/login", "{}"));
    EXPECT_EQ(rig.behaviour->runs, 2);
    EXPECT_EQ(rig.store->size(), 0u);
}

TEST(IdempotencyMiddleware, ExpiredAnswersAreNotReplayed) {
    // With a lifetime of zero an answer has to count as expired at the very moment it is kept,
    // even if both requests fall within the same clock second.
    Rig rig(std::chrono::seconds(0));
    rig.send(post("/p", "{}"));
    rig.send(post("/p", "{}"));
    EXPECT_EQ(rig.behaviour->runs, 2);
}

TEST(IdempotencyMiddleware, HandlerErrorsReachTwinsAndAreNotKept) {
    Rig rig;
    rig.behaviour->delayMs = 30;
    rig.behaviour->fail = true;
    auto first = rig.handler(post("/p", "{}"));
    auto twin = rig.handler(post("/p", "{}"));
    // The twin receives the exception of the shared run instead of starting its own, hence one run
    // for two failures.
    EXPECT_THROW(test::runTask(std::move(first)), std::runtime_error);
    EXPECT_THROW(test::runTask(std::move(twin)), std::runtime_error);
    EXPECT_EQ(rig.behaviour->runs, 1);
    // The same key must be usable again after a failure: the next request runs the handler a
    // second time and succeeds.
    rig.behaviour->fail = false;
    EXPECT_EQ(rig.send(post("/p", "{}")).status, 201);
    EXPECT_EQ(rig.behaviour->runs, 2);
}

TEST(IdempotencyMiddleware, AnswersWhenStoringFailsAfterTheWrite) {
    auto behaviour = std::make_shared<Behaviour>();
    const Handler h = idempotencyMiddleware(std::make_shared<FailingStore>(),
                                            std::chrono::hours(1))(countingHandler(behaviour));
    std::vector<std::string> severe;
    const auto sink = logging::subscribe([&](const LogRecord& r) {
        if (r.level == LogLevel::Severe) severe.push_back(r.message);
    });
    // By the time storing fails the handler has done its write, so the client still gets the 201;
    // an error here would report a completed write as failed. The loss shows up only in the log.
    const HttpResponse r = test::runTask(h(post("/p", "{}", "key-9")));
    // The sink refers to the local vector, so it is removed before the assertions: a failing
    // ASSERT returns early and would leave it subscribed with a dangling reference.
    logging::unsubscribe(sink);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(behaviour->runs, 1);
    ASSERT_EQ(severe.size(), 1u);
    EXPECT_EQ(severe[0], "Failed to store idempotent answer: key=key-9, path=/p");
}

// Answers kept before an upgrade are matched by their stored fingerprint: its form (SHA-256,
// lower-case hex) must stay the same whatever computes it.
TEST(IdempotencyMiddleware, FingerprintIsTheBodysSha256InLowerCaseHex) {
    // Covers an empty body, a short one, a large one and one with a zero byte inside. The explicit
    // length 3 matters there: built from the literal alone, the string would end after "a".
    const struct {
        std::string body;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("a\0b", 3),
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sha256Hex(c.body), c.hex) << c.body.size() << " bytes";
}
