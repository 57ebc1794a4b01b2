// The outbox drainer's recovery paths on a real database file: the cloud's "session-already-open"
// deadlock broken by adopting the cloud's session (all in one transaction, seen over real HTTP in
// the sync health answer) or by a close that is already on its way, a live parent that outranks
// a dead copy of itself, and a delivery whose marks cannot be stored.
#include "server/sync/outbox_drainer.h"

#include "local_db/src/dao/cash_movements_dao.h"
#include "local_db/src/dao/session_adoptions_dao.h"
#include "server/tests/rest_test_support.h"
#include "server/tests/sync/outbox_sync_rig.h"
#include "tests/support/http_test_client.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmor::test {
namespace {

DateTime after(std::int64_t s) {
    return kSyncNoon.addSeconds(s);
}

void seedMovement(DrainerRig& rig, const CashMovement& m) {
    rig.run([m](db::Db& c) {
        db::CashMovementsDao{}.insertIfAbsent(
            c, db::CashMovementsCompanion::insert({.id = m.id,
                                                   .deviceId = "dev-1",
                                                   .cashierSessionId = m.cashierSessionId,
                                                   .movementTypeId = m.movementTypeId,
                                                   .operation = "WITHDRAWAL",
                                                   .amount = m.amount,
                                                   .idempotencyKey = "key-" + m.id,
                                                   .occurredAt = m.occurredAt,
                                                   .createdAt = m.occurredAt,
                                                   .rawJson = m.toJson().dump()}));
    });
}

// A branch whose till "dev-1" opened session "s-local" while the cloud still holds "s-cloud"
// open for it, with an order, a payment and a cash movement booked to the local session, all
// waiting in the outbox behind the session's opening.
struct Deadlock {
    DrainerRig rig;
    std::int64_t opening = 0;
    std::vector<std::int64_t> children;

    Deadlock() {
        rig.branch.putOpenSession("s-cloud", "dev-1");
        rig.seedShift(sampleShift("s-local"));
        rig.seedOrder(sampleOrder("o1", "s-local"));
        rig.seedPayment(samplePayment("p1", "o1", "s-local"));
        seedMovement(rig, sampleMovement("m1", "s-local"));
        opening = rig.enqueueSample("session_open", "s-local");
        children.push_back(rig.enqueue("order", "o1", orderPayload("o1", "s-local"), {},
                                       {{"session_open", "s-local"}}));
        children.push_back(rig.enqueue(
            "payment", "p1", samplePayment("p1", "o1", "s-local").toJson(), {}, {{"order", "o1"}}));
        children.push_back(rig.enqueue("cash_movement", "m1",
                                       sampleMovement("m1", "s-local").toJson(), {},
                                       {{"session_open", "s-local"}}));
    }

    std::string sessionOf(const char* table, const char* id) {
        const std::string sql =
            std::string("SELECT cashier_session_id FROM ") + table + " WHERE id = ?";
        return rig.run([sql, id = std::string(id)](db::Db& c) {
            auto st = c.query(sql, id);
            return st.step() ? st.textAt(0) : std::string("<none>");
        });
    }
};

TEST(OutboxDrainerRecovery, AdoptsTheCloudsOpenSessionInOneStep) {
    Deadlock d;
    const OutboxDrainerTickResult r = d.rig.tick();
    // The batch ends with the adoption: the children go at the next tick, as the cloud's.
    EXPECT_EQ(d.rig.cloud.requests().size(), 1u);
    EXPECT_EQ(r.pushed, 0);
    EXPECT_FALSE(d.rig.entry(d.opening));
    EXPECT_EQ(d.sessionOf("orders", "o1"), "s-cloud");
    EXPECT_EQ(d.sessionOf("payments", "p1"), "s-cloud");
    EXPECT_EQ(d.sessionOf("cash_movements", "m1"), "s-cloud");
    for (const std::int64_t id : d.children) {
        const auto row = d.rig.entry(id);
        ASSERT_TRUE(row);
        EXPECT_EQ(OrderedJson::parse(row->payload)["cashierSessionId"], "s-cloud");
    }
    EXPECT_EQ(d.rig.entry(d.children[0])->dependencyId, "s-cloud");
    const auto local = d.rig.run([](db::Db& c) { return db::ShiftsDao{}.findById(c, "s-local"); });
    ASSERT_TRUE(local);
    const auto adopted =
        d.rig.run([](db::Db& c) { return db::ShiftsDao{}.findById(c, "s-cloud"); });
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->status, ShiftStatus::open);
    EXPECT_EQ(adopted->syncedAt, kSyncNoon);
    EXPECT_EQ(d.rig.scalar("SELECT deleted FROM shifts WHERE id = 's-local'"), 1);

    // The operator sees it in the sync health answer.
    RestServerFixture f;
    RestServerDeps deps = f.deps();
    deps.database = d.rig.database();
    f.server = std::make_unique<RestServer>(std::move(deps));
    HttpTestClient http(f.start());
    const auto health = nlohmann::json::parse(http.request("GET", "/api/v1/pos/sync/health").body);
    ASSERT_EQ(health["adoptedSessions"].size(), 1u);
    EXPECT_EQ(health["adoptedSessions"][0]["adoptedSessionId"], "s-cloud");
    EXPECT_EQ(health["adoptedSessions"][0]["supersededSessionId"], "s-local");
    EXPECT_EQ(health["adoptedSessions"][0]["deviceId"], "dev-1");

    // The next tick delivers the children under the cloud's session.
    EXPECT_EQ(d.rig.tick().pushed, 3);
    EXPECT_EQ(d.rig.branch.record(FakeCloudBranch::kOrders, "o1")->at("cashierSessionId"),
              "s-cloud");
}

TEST(OutboxDrainerRecovery, AnAdoptionThatFailsHalfWayChangesNothing) {
    Deadlock d;
    d.rig.run([](db::Db& c) {
        c.executeScript("CREATE TRIGGER refuse_move BEFORE INSERT ON payments BEGIN "
                        "SELECT RAISE(ABORT, 'payments are read-only'); END;");
    });
    LogCapture log("outbox_drainer");
    d.rig.tick();
    EXPECT_EQ(log.messages(LogLevel::Warning, "drain tick failed: ").size(), 1u);
    EXPECT_TRUE(d.rig.entry(d.opening));
    EXPECT_EQ(d.sessionOf("orders", "o1"), "s-local");
    EXPECT_EQ(d.sessionOf("cash_movements", "m1"), "s-local");
    for (const std::int64_t id : d.children)
        EXPECT_EQ(OrderedJson::parse(d.rig.entry(id)->payload)["cashierSessionId"], "s-local");
    EXPECT_FALSE(d.rig.run([](db::Db& c) { return db::ShiftsDao{}.findById(c, "s-cloud"); }));
    EXPECT_EQ(d.rig.scalar("SELECT deleted FROM shifts WHERE id = 's-local'"), 0);
    EXPECT_TRUE(
        d.rig.run([](db::Db& c) { return db::SessionAdoptionsDao{}.unresolved(c); }).empty());
}

TEST(OutboxDrainerRecovery, ACloseOnItsWayIsNotEnqueuedAgain) {
    DrainerRig rig;
    // Closed here; the cloud still holds it open, and its close is backing off.
    rig.seedShift(sampleShift("s-cloud", "dev-1", true));
    rig.branch.putOpenSession("s-cloud", "dev-1");
    const std::int64_t close = rig.enqueueSample("session_close", "s-cloud");
    rig.run([close](db::Db& c) {
        c.execute("UPDATE outbox_entries SET next_attempt_at = ?, attempts = 6 WHERE id = ?",
                  after(300), close);
    });
    rig.seedShift(sampleShift("s-new"));
    const std::int64_t opening = rig.enqueueSample("session_open", "s-new");

    for (int tick = 0; tick < 3; ++tick) {
        SCOPED_TRACE(tick);
        EXPECT_EQ(rig.tick().failed, 1);
        rig.clock.set(
            *rig.entry(opening)->nextAttemptAt);  // the opening is due again, the close not
    }
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM outbox_entries WHERE entity_type = "
                         "'session_close'"),
              1);
    EXPECT_EQ(rig.entry(opening)->attempts, 3);
}

TEST(OutboxDrainerRecovery, ASessionClosedHereGetsARealCloseOnce) {
    DrainerRig rig;
    rig.seedShift(sampleShift("s-cloud", "dev-1", true));
    rig.branch.putOpenSession("s-cloud", "dev-1");
    rig.seedShift(sampleShift("s-new"));
    const std::int64_t opening = rig.enqueueSample("session_open", "s-new");
    LogCapture log("outbox_drainer");

    const auto closes = [&rig] {
        return rig.scalar("SELECT COUNT(*) FROM outbox_entries WHERE entity_type = "
                          "'session_close' AND entity_id = 's-cloud'");
    };
    rig.tick();
    EXPECT_EQ(closes(), 1);
    EXPECT_EQ(rig.entry(opening)->attempts, 1);

    // The opening, ahead of the close in the queue, is refused once more without a second
    // close; the close then reaches the cloud, and the opening after it.
    rig.clock.set(after(3600));
    EXPECT_EQ(rig.tick().pushed, 1);
    EXPECT_EQ(closes(), 0);
    EXPECT_EQ(rig.branch.record(FakeCloudBranch::kSessions, "s-cloud")->at("status"), "closed");
    rig.clock.set(after(7200));
    EXPECT_EQ(rig.tick().pushed, 1);
    EXPECT_EQ(rig.branch.record(FakeCloudBranch::kSessions, "s-new")->at("status"), "open");
    EXPECT_EQ(log.messages(LogLevel::Warning, "enqueued real close for stale cloud session s-cloud")
                  .size(),
              1u);
}

TEST(OutboxDrainerRecovery, ALiveParentOutranksADeadCopyOfIt) {
    DrainerRig rig;
    rig.clock.set(after(-60));
    const std::int64_t poisoned = rig.enqueueSample("session_open", "s1");
    rig.run([poisoned](db::Db& c) {
        db::OutboxDao{}.markDeadLetter(c, poisoned, "poison (422): null");
    });
    // Enqueued again, and waiting on its own backoff.
    const std::int64_t again = rig.enqueueSample("session_open", "s1");
    rig.run([again](db::Db& c) {
        c.execute("UPDATE outbox_entries SET next_attempt_at = ? WHERE id = ?", after(60), again);
    });
    rig.clock.set(kSyncNoon);
    const std::int64_t payment = rig.enqueue(
        "payment", "p1", samplePayment("p1", "o1", "s1").toJson(), {}, {{"session_open", "s1"}});

    const OutboxDrainerTickResult r = rig.tick();
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(r.deadLettered, 0);
    const auto row = rig.entry(payment);
    EXPECT_FALSE(row->deadLetteredAt);
    EXPECT_EQ(row->nextAttemptAt, after(15));
}

TEST(OutboxDrainerRecovery, ADeliveryWhoseMarksCannotBeStoredStaysInTheOutbox) {
    DrainerRig rig;
    rig.seedShift(sampleShift("s1"));
    const std::int64_t opening = rig.enqueueSample("session_open", "s1");
    rig.run([](db::Db& c) {
        c.executeScript("CREATE TRIGGER refuse_sync BEFORE UPDATE OF synced_at ON shifts BEGIN "
                        "SELECT RAISE(ABORT, 'sync mark refused'); END;");
    });
    LogCapture log("outbox_drainer");

    const OutboxDrainerTickResult r = rig.tick();
    EXPECT_EQ(r.pushed, 0);
    EXPECT_EQ(rig.cloud.requests().size(), 1u);
    EXPECT_EQ(log.messages(LogLevel::Warning, "drain tick failed: ").size(), 1u);
    EXPECT_TRUE(rig.entry(opening));
    EXPECT_FALSE(rig.run([](db::Db& c) { return db::ShiftsDao{}.findById(c, "s1")->syncedAt; }));
    EXPECT_TRUE(rig.states.back().lastError);

    // Once the marks can be stored, the retry under the same key is answered as the first was.
    rig.run([](db::Db& c) { c.executeScript("DROP TRIGGER refuse_sync;"); });
    EXPECT_EQ(rig.tick().pushed, 1);
    EXPECT_FALSE(rig.entry(opening));
    EXPECT_EQ(rig.run([](db::Db& c) { return db::ShiftsDao{}.findById(c, "s1")->syncedAt; }),
              kSyncNoon);
    EXPECT_TRUE(rig.cloud.requests().back().replayed);
}

}  // namespace
}  // namespace kelmor::test
