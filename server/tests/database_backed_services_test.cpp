// The services that keep the LAN server's state in the branch database: retried writes are
// answered from the file after a restart, and readiness and metrics read the real outbox.
#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/database_outbox_stats.h"

#include "core/models/user.h"
#include "local_db/src/dao/idempotency_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/rest/middleware/idempotency_middleware.h"
#include "server/rest/routes/health_routes.h"
#include "server/tests/rest_test_support.h"
#include "server/tests/ws_test_client.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace kelmor;

namespace {

// A non-owning handle: the fixture's database outlives every store made from it.
std::shared_ptr<db::AppDatabase> borrow(db::AppDatabase& database) {
    return std::shared_ptr<db::AppDatabase>(&database, [](db::AppDatabase*) {});
}

struct DbServer {
    int runs = 0;
    Handler handler;
    explicit DbServer(db::AppDatabase& database) {
        auto store = std::make_shared<DatabaseIdempotencyStore>(borrow(database));
        handler = idempotencyMiddleware(store, std::chrono::hours(24))(
            [this](HttpRequest r) -> QCoro::Task<HttpResponse> {
                ++runs;
                co_return HttpResponse::text(201, R"({"id":"o-1","got":)" + r.body + "}",
                                             "application/json; charset=utf-8");
            });
    }
    HttpResponse post(const std::string& body, const std::string& device = "dev-1") {
        HttpHeaders h;
        h.set("Idempotency-Key", "k-1");
        h.set("X-Device-Id", device);
        return test::runTask(handler(HttpRequest::make("POST", "/api/v1/pos/orders", h, body)));
    }
};

}  // namespace

TEST(DatabaseIdempotencyStore, RetryAfterARestartIsAnsweredFromTheFile) {
    test::TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    auto open = [&] {
        return std::make_unique<db::AppDatabase>([path] { return path; }, db::appSchemaHooks());
    };

    auto before = open();
    DbServer first(*before);
    const HttpResponse original = first.post(R"({"a":1})");
    ASSERT_EQ(original.status, 201);
    test::runTask(before->close());

    auto after = open();
    DbServer restarted(*after);
    const HttpResponse replay = restarted.post(R"({"a":1})");
    EXPECT_EQ(restarted.runs, 0);
    EXPECT_EQ(replay.status, 201);
    EXPECT_EQ(replay.body, original.body);
    EXPECT_EQ(replay.headers.get("X-Idempotent-Replay"), "true");
    EXPECT_EQ(replay.headers.get("content-type"), "application/json; charset=utf-8");

    // The stored fingerprint survives too: the same key with another body is refused, and
    // another device's key of the same text is its own.
    EXPECT_EQ(restarted.post(R"({"a":2})").status, 422);
    EXPECT_EQ(restarted.post(R"({"a":1})", "dev-2").status, 201);
    EXPECT_EQ(restarted.runs, 1);
    test::runTask(after->close());
}

namespace {

IdempotencyScope scopeOf(const std::string& key) {
    return {"dev-1", "POST", "/api/v1/pos/orders", key};
}

IdempotentAnswer answerAt(std::int64_t createdAt, std::int64_t expiresAt) {
    return {.status = 201,
            .body = R"({"id":"o-1"})",
            .requestFingerprint = "f",
            .createdAt = createdAt,
            .expiresAt = expiresAt};
}

// An answer put in the file by another hand than the store's: an earlier run of the server, or
// (after the store has read the file) a row it cannot know of.
void storeBehindItsBack(db::AppDatabase& database, const std::string& key,
                        std::chrono::seconds lifetime) {
    auto write = [key, lifetime](db::Db& c) {
        db::IdempotencyDao().store(c, {"dev-1", "POST", "/api/v1/pos/orders", key},
                                   R"({"id":"o-1"})", 201, lifetime, "f");
    };
    test::runTask(database.transaction(write));
}

}  // namespace

// A new key costs no turn of the database worker once the stored scopes are read: a row put
// in the file behind the store's back is the witness that the file was not asked.
TEST(DatabaseIdempotencyStore, KnowsWhichScopesHaveAnAnswerAndAsksTheFileOnlyForThose) {
    test::TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    db::AppDatabase database([path] { return path; }, db::appSchemaHooks());
    storeBehindItsBack(database, "earlier-run", std::chrono::hours(24));
    storeBehindItsBack(database, "expired", std::chrono::seconds(0));

    DatabaseIdempotencyStore store(borrow(database));
    const std::int64_t now = DateTime::now().epochSeconds();
    EXPECT_FALSE(store.knowsStoredScopes());
    // Stored before the file's scopes are read: kept all the same.
    test::runTask(store.store(scopeOf("stored-first"), answerAt(now, now + 3600)));
    // Until the read is over, every lookup asks the file.
    EXPECT_FALSE(test::runTask(store.lookup(scopeOf("new-1"), now)).has_value());
    ASSERT_TRUE(test::waitUntil([&] { return store.knowsStoredScopes(); }));
    EXPECT_EQ(store.keptScopes(), 2u);  // "earlier-run" and "stored-first"

    struct Case {
        std::string key;
        bool found;
    };
    storeBehindItsBack(database, "unknown-to-it", std::chrono::hours(24));
    test::runTask(store.store(scopeOf("stored-since"), answerAt(now, now + 3600)));
    for (const Case& c : std::vector<Case>{{"earlier-run", true},
                                           {"stored-first", true},
                                           {"stored-since", true},
                                           {"expired", false},
                                           {"new-2", false},
                                           {"unknown-to-it", false}}) {
        const auto found = test::runTask(store.lookup(scopeOf(c.key), now));
        EXPECT_EQ(found.has_value(), c.found) << c.key;
        if (found) {
            EXPECT_EQ(found->body, R"({"id":"o-1"})") << c.key;
        }
    }
    // Another device's key of the same text is another scope.
    EXPECT_FALSE(
        test::runTask(store.lookup({"dev-2", "POST", "/api/v1/pos/orders", "earlier-run"}, now))
            .has_value());
    test::runTask(database.close());
}

// The hashes of answers that expired long ago are let go once there are many of them; a live
// answer's stays.
TEST(DatabaseIdempotencyStore, LetsGoOfLongExpiredScopesButNotOfLiveOnes) {
    test::TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    db::AppDatabase database([path] { return path; }, db::appSchemaHooks());
    DatabaseIdempotencyStore store(borrow(database));
    const std::int64_t now = DateTime::now().epochSeconds();
    test::runTask(store.store(scopeOf("live"), answerAt(now, now + 3600)));
    const std::int64_t longAgo = now - 2 * 3600;
    for (int i = 0; i < 5000; ++i)
        test::runTask(store.store(scopeOf("old-" + std::to_string(i)), answerAt(longAgo, longAgo)));
    EXPECT_LT(store.keptScopes(), 1000u);
    EXPECT_FALSE(test::runTask(store.lookup(scopeOf("new"), now)).has_value());
    ASSERT_TRUE(test::waitUntil([&] { return store.knowsStoredScopes(); }));
    EXPECT_TRUE(test::runTask(store.lookup(scopeOf("live"), now)).has_value());
    test::runTask(database.close());
}

TEST(DatabaseOutboxStats, ReadinessAndGaugesReadTheLiveOutbox) {
    test::TempDatabase database(db::appSchemaHooks());
    DatabaseOutboxStats stats(borrow(database.db()));

    EXPECT_EQ(test::runTask(readinessAnswer(stats)).body,
              R"({"status":"ready","database":"ok","outboxPending":0})");

    database.run([](db::Db& c) {
        db::OutboxDao dao;
        dao.enqueue(c, "order", "o-1", "create", "{}");
        const auto dead = dao.enqueue(c, "order", "o-2", "create", "{}");
        dao.markDeadLetter(c, dead, "refused");
        for (int i = 0; i < db::OutboxDao::kEscalationAttempts; ++i) {
            const auto id =
                dao.enqueue(c, "cash_movement", "cm-" + std::to_string(i), "create", "{}");
            if (i == 0) {
                for (int n = 0; n < db::OutboxDao::kEscalationAttempts; ++n)
                    dao.recordFailure(c, id, "offline");
            }
        }
    });
    const HealthAnswer ready = test::runTask(readinessAnswer(stats));
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, R"({"status":"ready","database":"ok","outboxPending":11})");
    EXPECT_EQ(test::runTask(stats.escalatedNeverDropCount()), 1);

    test::runTask(database->close());
    const HealthAnswer closed = test::runTask(readinessAnswer(stats));
    EXPECT_EQ(closed.status, 503);
    EXPECT_NE(closed.body.find(R"("status":"not_ready")"), std::string::npos);
    EXPECT_THROW(test::runTask(stats.escalatedNeverDropCount()), std::exception);
}

TEST(RestServerOnTheDatabase, TerminalsSeeEmployeeNamesAndReadinessFromTheFile) {
    test::TempDatabase database(db::appSchemaHooks());
    database.run([](db::Db& c) {
        User waiter;
        waiter.id = "e-1";
        waiter.name = "Dilnoza";
        waiter.role = UserRole::waiter;
        db::UsersDao().upsert(c, waiter);
    });
    test::RestServerFixture f;
    RestServerDeps deps = f.deps();
    deps.database = borrow(database.db());
    deps.outboxStats = std::make_shared<DatabaseOutboxStats>(deps.database);
    auto registry = deps.connectionRegistry;
    f.server = std::make_unique<RestServer>(std::move(deps));
    const quint16 port = f.start();

    struct Case {
        const char* employee;
        std::optional<std::string> name;
    };
    const Case cases[] = {{"e-1", "Dilnoza"}, {"e-unknown", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.employee);
        const std::string device = std::string("w-") + c.employee;
        test::WsTestClient w;
        ASSERT_TRUE(
            w.open(QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=%2&role=waiter&employeeId=%3")
                            .arg(port)
                            .arg(QString::fromStdString(device), c.employee))));
        ASSERT_TRUE(test::spinUntil([&] {
            for (const auto& cc : registry->all())
                if (cc.deviceId == device) return true;
            return false;
        }));
        for (const auto& cc : registry->all()) {
            if (cc.deviceId == device) {
                EXPECT_EQ(cc.employeeName, c.name);
            }
        }
    }

    test::HttpTestClient client(port);
    const auto ready = client.request("GET", "/ready");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, R"({"status":"ready","database":"ok","outboxPending":0})");
}
