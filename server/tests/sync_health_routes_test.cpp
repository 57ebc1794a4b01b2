// "/api/v1/pos/sync/health" over real HTTP on a real database file: the answer with nothing
// running yet, dead letters with and without a reason, overdue money entries in both lists,
// the drainer's and the sweeper's figures in their places, and the cap on listed dead letters.
#include "server/rest/routes/sync_health_routes.h"

#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/session_adoptions_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/core/ports/reconciliation_sweeper.h"
#include "server/tests/fake_reconciliation_sweeper.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace kelmor {
namespace {

using test::HttpTestClient;

// The route judges "overdue" by the clock it is given, the fixture's, which starts here.
const DateTime kNow = DateTime::fromEpochSeconds(DateTime::now().epochSeconds());

using FakeSweeper = test::FakeReconciliationSweeper;

// The clock and the database are declared before the server fixture, and members are destroyed in
// reverse order, so the server goes first while both objects its routes point at still exist.
struct SyncHealthServer {
    test::TempDatabase db{db::appSchemaHooks()};
    test::FixedClock clock{kNow};
    test::RestServerFixture f;

    // Both sources are optional: with neither given, the dependencies keep an empty drainer
    // function and no sweeper, which is the state of a server whose background work has not begun.
    explicit SyncHealthServer(std::function<OutboxDrainerState()> drainer = {},
                              std::shared_ptr<ReconciliationPasses> sweeper = {}) {
        RestServerDeps d = f.deps();
        // The temporary database keeps ownership. The empty deleter stops the shared pointer from
        // deleting an object that the db member will destroy itself.
        d.database = std::shared_ptr<db::AppDatabase>(&db.db(), [](db::AppDatabase*) {});
        d.outboxDrainerState = std::move(drainer);
        // The route gets the address of the fixture's clock, so a later clock.set() is seen by a
        // server that is already running.
        d.syncClock = &clock;
        // The dependency is a function that returns the sweeper, and it is set only when there is
        // one. Otherwise the field stays as deps() left it, which differs from a function that
        // returns null.
        if (sweeper) d.reconciliationSweeper = [sweeper] { return sweeper; };
        f.server = std::make_unique<RestServer>(std::move(d));
    }

    // An entry created `age` seconds before now; returns its id.
    std::int64_t enqueue(const std::string& type, const std::string& id, std::int64_t age = 0) {
        // The DAO stamps an entry with the time of its own clock, so a separate clock set back by
        // the age is enough to make an old entry: age 1000 gives a creation time 1000 seconds
        // before kNow. The fixture's clock stays where it is.
        test::FixedClock at(kNow.addSeconds(-age));
        return db.run([&at, type, id](db::Db& c) {
            return db::OutboxDao(at).enqueue(c, type, id, "create", "{}");
        });
    }

    nlohmann::ordered_json health() {
        // The server starts at the first request and keeps its port for later ones. A test can
        // therefore fill the database first, and can ask the same server again after it has
        // changed something.
        HttpTestClient client(f.server->isRunning() ? f.server->port() : f.start());
        const auto r = client.request("GET", "/api/v1/pos/sync/health");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
        // The ordered JSON type keeps the keys as they were sent, which the comparison of the
        // whole text in the first test depends on.
        return nlohmann::ordered_json::parse(r.body);
    }
};

TEST(SyncHealthRoutes, NothingRunningYet) {
    SyncHealthServer s;
    // The whole body is compared as text, so this pins the key names and their order as well as
    // the values: missing times are null, counters are 0 and lists are empty, and no key is left
    // out.
    EXPECT_EQ(s.health().dump(),
              R"({"pending":0,"deadLetter":0,"unreachableDeferred":0,"lastTickAt":null,)"
              R"("deadLetters":[],"escalatedNeverDropTotal":0,"escalatedNeverDrop":[],)"
              R"("escalatedSessionCloses":[],"reconciliationLastRunAt":null,)"
              R"("reconciliationOrdersEnqueued":0,"reconciliationPaymentsEnqueued":0,)"
              R"("reconciliationPulled":0,"reconciliationPaymentsPulled":0,)"
              R"("reconciliationCloudOnlyDetected":0,"reconciliationResurrected":0,)"
              R"("reconciliationDebtsEnqueued":0,"reconciliationDebtsResurrected":0,)"
              R"("deepReconciliationDebtsEnqueued":0,"deepReconciliationDebtsResurrected":0,)"
              R"("deepReconciliationDebtsPulled":0,"adoptedSessions":[]})");
}

TEST(SyncHealthRoutes, ReportsTheOutboxDrainerSweeperAndAdoptions) {
    const DateTime tickAt = kNow.addSeconds(-10).toUtc();
    auto sweeper = std::make_shared<FakeSweeper>();
    sweeper->lastRun = kNow.addSeconds(-400);
    // The reported figures run from 1 to 11 without a repeat, so a value under the wrong key shows
    // at once. The 99 here and the 98 in the deep pass sit in fields that have no key in the
    // answer, and would stand out if read in place of a neighbour.
    sweeper->incremental = {.ordersEnqueued = 1,
                            .paymentsEnqueued = 2,
                            .ordersPulled = 3,
                            .paymentsPulled = 4,
                            .cloudOnlyDetected = 5,
                            .resurrected = 6,
                            .debtsEnqueued = 7,
                            .debtsResurrected = 8,
                            .debtsPulled = 99};
    sweeper->deep = {
        .ordersEnqueued = 98, .debtsEnqueued = 9, .debtsResurrected = 10, .debtsPulled = 11};
    SyncHealthServer s(
        [tickAt] {
            return OutboxDrainerState{.pushed = 4, .unreachableDeferred = 3, .lastTickAt = tickAt};
        },
        sweeper);

    s.enqueue("order", "o1");
    // At 1000 seconds this one is past the 15 minutes (900 seconds) after which a never-drop entry
    // is overdue, while the next one at 10 seconds is not.
    s.enqueue("session_close", "s-old", 1000);
    s.enqueue("session_close", "s-new", 10);
    // Only 60 seconds old, so its age does not make it overdue. It gets into the list through the
    // ten failures recorded below.
    const std::int64_t failingCash = s.enqueue("cash_movement", "m1", 60);
    s.enqueue("payment", "p-old", 5000);  // old, but not a never-drop type
    const std::int64_t poisoned = s.enqueue("order_status", "o2");
    const std::int64_t reasonless = s.enqueue("order_notes", "o3");
    s.db.run([&](db::Db& c) {
        const db::OutboxDao outbox(s.clock);
        // Failures raise the attempt count but leave the entry pending, so it still counts in the
        // 5 pending entries: o1, s-old, s-new, m1 and p-old.
        for (int i = 0; i < 10; ++i)
            outbox.recordFailure(c, failingCash, "HTTP 503");
        outbox.markDeadLetter(c, poisoned, "poison (422): bad status");
        outbox.markDeadLetter(c, reasonless, "x");
        // The reason is cleared by SQL because markDeadLetter() is given one. The route has to
        // answer "unknown" for such a row instead of null.
        c.execute("UPDATE outbox_entries SET dead_letter_reason = NULL WHERE id = ?", reasonless);
        db::SessionAdoptionsDao().record(c, "cloud-s1", kNow, "dev-1", "local-s1");
    });

    const auto h = s.health();
    EXPECT_EQ(h["pending"], 5);
    EXPECT_EQ(h["deadLetter"], 2);
    EXPECT_EQ(h["unreachableDeferred"], 3);
    EXPECT_EQ(h["lastTickAt"], tickAt.toIsoString());
    EXPECT_EQ(
        h["deadLetters"].dump(),
        R"([{"entityType":"order_status","entityId":"o2","reason":"poison (422): bad status"},)"
        R"({"entityType":"order_notes","entityId":"o3","reason":"unknown"}])");

    // One entry is here for its age and the other for its attempts. The old payment and the fresh
    // session close are both left out.
    EXPECT_EQ(h["escalatedNeverDropTotal"], 2);
    ASSERT_EQ(h["escalatedNeverDrop"].size(), 2u);
    const auto& close = h["escalatedNeverDrop"][0];
    EXPECT_EQ(close["entityType"], "session_close");
    EXPECT_EQ(close["entityId"], "s-old");
    EXPECT_EQ(close["attempts"], 0);
    // It is overdue without ever having been tried, so there is no error to show and the value is
    // a JSON null.
    EXPECT_EQ(close["lastError"], nullptr);
    const auto& cash = h["escalatedNeverDrop"][1];
    EXPECT_EQ(cash["entityId"], "m1");
    EXPECT_EQ(cash["attempts"], 10);
    EXPECT_EQ(cash["lastError"], "HTTP 503");
    ASSERT_EQ(h["escalatedSessionCloses"].size(), 1u);
    const auto& onlyClose = h["escalatedSessionCloses"][0];
    // This list holds session closes alone, so its items carry no type. The same entry also stays
    // in the general list, with the same time.
    EXPECT_FALSE(onlyClose.contains("entityType"));
    EXPECT_EQ(onlyClose["entityId"], "s-old");
    EXPECT_EQ(onlyClose["since"], close["since"]);
    const auto since = DateTime::tryParseIso(close["since"].get<std::string>());
    ASSERT_TRUE(since);
    // The time reported is when the entry was created, not when it became overdue: 1000 seconds
    // before kNow, not 100.
    EXPECT_EQ(since->epochSeconds(), kNow.epochSeconds() - 1000);

    EXPECT_EQ(h["reconciliationLastRunAt"], sweeper->lastRun->toIsoString());
    const std::pair<const char*, int> figures[] = {{"reconciliationOrdersEnqueued", 1},
                                                   {"reconciliationPaymentsEnqueued", 2},
                                                   {"reconciliationPulled", 3},
                                                   {"reconciliationPaymentsPulled", 4},
                                                   {"reconciliationCloudOnlyDetected", 5},
                                                   {"reconciliationResurrected", 6},
                                                   {"reconciliationDebtsEnqueued", 7},
                                                   {"reconciliationDebtsResurrected", 8},
                                                   {"deepReconciliationDebtsEnqueued", 9},
                                                   {"deepReconciliationDebtsResurrected", 10},
                                                   {"deepReconciliationDebtsPulled", 11}};
    for (const auto& [key, value] : figures)
        EXPECT_EQ(h[key], value) << key;

    ASSERT_EQ(h["adoptedSessions"].size(), 1u);
    const auto& adopted = h["adoptedSessions"][0];
    EXPECT_EQ(adopted["deviceId"], "dev-1");
    EXPECT_EQ(adopted["adoptedSessionId"], "cloud-s1");
    EXPECT_EQ(adopted["supersededSessionId"], "local-s1");
    ASSERT_TRUE(adopted["since"].is_string());
}

// Entries age on the clock the route is given, not on the machine's: under a moved clock (a
// compressed outage) a never-drop entry that never failed is overdue once 15 minutes pass.
TEST(SyncHealthRoutes, OverdueEntriesAgeOnTheGivenClock) {
    SyncHealthServer s;
    s.enqueue("order_return", "r1");
    s.enqueue("order", "o1");
    EXPECT_EQ(s.health()["escalatedNeverDrop"].size(), 0u);

    // One second past the 900 second limit. The plain order has aged just as much, but its type is
    // not a never-drop one, so the list has a single item.
    s.clock.set(kNow.addSeconds(901));
    const auto h = s.health();
    ASSERT_EQ(h["escalatedNeverDrop"].size(), 1u) << h.dump();
    EXPECT_EQ(h["escalatedNeverDrop"][0]["entityType"], "order_return");
    EXPECT_EQ(h["escalatedNeverDrop"][0]["attempts"], 0);
}

TEST(SyncHealthRoutes, ListsOnlyTheHundredOldestDeadLetters) {
    SyncHealthServer s;
    s.db.transaction([&](db::Db& c) {
        // Given up newest first, so that the order of giving up differs from the order of
        // creation.
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 150; ++i) {
            // Padding to three digits gives names from e000 to e149, four characters and the
            // terminator, which fit the buffer.
            char id[8];
            std::snprintf(id, sizeof id, "e%03d", i);
            ids.push_back(db::OutboxDao(s.clock).enqueue(c, "order", id, "create", "{}"));
        }
        for (int i = 149; i >= 0; --i) {
            // Entry 149 is given up at kNow + 1 second and entry 0 at kNow + 150, the reverse of
            // the order in which they were created.
            test::FixedClock at(kNow.addSeconds(150 - i));
            db::OutboxDao(at).markDeadLetter(c, ids[static_cast<std::size_t>(i)], "max attempts");
        }
    });
    const auto h = s.health();
    // The count covers all 150 dead letters. The cap of 100 applies to the list alone.
    EXPECT_EQ(h["deadLetter"], 150);
    EXPECT_EQ(h["pending"], 0);
    ASSERT_EQ(h["deadLetters"].size(), 100u);
    EXPECT_EQ(h["deadLetters"][0]["entityId"], "e149");
    // The list runs by the time of giving up, earliest first, so index 99 is entry 149 - 99 = 50.
    // Sorted by creation it would have ended at e099.
    EXPECT_EQ(h["deadLetters"][99]["entityId"], "e050");
}

}  // namespace
}  // namespace kelmor
