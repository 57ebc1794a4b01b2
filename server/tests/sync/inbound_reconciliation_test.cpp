// What the cloud changed reaches the branch: order statuses through the order write path (the
// inbound status pass) and cashier sessions closed or opened on the cloud (the session mirror).

#include "server/sync/session_inbound_reconciler.h"
#include "server/tests/sync/reconciliation_rig.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// Puts the branch database and the fake cloud into differing states, runs a pass, and checks the
// stored rows, the cursor, the outbox, the bus events and the log. Status tests run the rig's
// sweeper, which reads the manifest from a watermark stored under this key and compares each
// order's LSN with the one the branch recorded. Session tests run a separate reconciler over the
// same database, cloud client, bus and clock. In both halves the seeding comes before the pass,
// and a log capture has to exist before the pass whose lines it collects.
std::string inboundKey() {
    return "branch-1#inbound";
}

// Counts only what has been delivered so far. Delivery can lag behind a finished pass, so callers
// spin the event loop first: until one event arrives, or for a fixed time when they expect an
// exact number.
std::size_t inboundEventsOf(const std::vector<WsMessage>& events, const std::string& type) {
    std::size_t n = 0;
    for (const WsMessage& m : events)
        n += m.type == type ? 1 : 0;
    return n;
}

// A local order the cloud acknowledged at `lsn`, and the cloud's copy of it at that LSN.
std::int64_t inboundSeedAcknowledged(ReconciliationRig& rig, const std::string& id,
                                     OrderStatus local, const std::string& cloudStatus) {
    // The order names session s1, so callers seed that shift first.
    Order order = sampleOrder(id, "s1");
    order.status = local;
    rig.seedOrder(order);
    const std::int64_t lsn = rig.branch.putWritten(FakeCloudBranch::kOrders, id,
                                                   reconciliationCloudOrder(id, cloudStatus));
    // Recording the LSN is what makes the order count as acknowledged. Without it the order would
    // be in the position of o3 further down, where the pass takes the LSN but leaves the status
    // alone.
    rig.run([id, lsn](db::Db& c) { db::OrdersDao{}.markCloudLsn(c, id, lsn); });
    return lsn;
}

TEST(InboundStatusPass, ALocalChangeOnItsWayHoldsTheCursorUntilTheOutboxDrains) {
    ReconciliationRig rig;
    rig.seedShift(sampleShift("s1"));
    inboundSeedAcknowledged(rig, "o1", OrderStatus::confirmed, "NEW");
    const std::int64_t changed = rig.branch.changeOrderStatus("o1", "READY");
    // An outbox entry for the same order means the branch has a change the cloud has not seen.
    // While it exists the pass must not apply the cloud's READY.
    const std::int64_t pending = rig.enqueueSample("order_status", "o1");

    // The second pass shows that the hold is stable and does not slip forward by one entry each
    // time.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const InboundStatusResult r = runTask(rig.sweeper->pullInboundStatusOnce());
        EXPECT_EQ(r.attempted, 0);
        EXPECT_EQ(rig.order("o1")->status, OrderStatus::confirmed);
        // The cursor stops just below the held change so that the next fetch returns it again. If
        // the change took LSN 2, the watermark stays at 1; moving it to 2 would lose the change
        // for good.
        EXPECT_EQ(rig.watermark(inboundKey()), changed - 1);
    }

    // The local change reached the cloud; the cloud's status now wins through the write path.
    rig.run([pending](db::Db& c) { db::OutboxDao{}.remove(c, pending); });
    // Both baselines are taken after the entry is removed, so the later comparisons measure only
    // what the pass itself adds.
    const std::int64_t outboxBefore = rig.outboxSize();
    const std::size_t historyBefore =
        rig.run([](db::Db& c) { return db::OrderStatusEventsDao{}.historyOf(c, "o1").size(); });
    LogCapture log("reconciliation_sweeper");
    const InboundStatusResult r = runTask(rig.sweeper->pullInboundStatusOnce());
    EXPECT_EQ(r.attempted, 1);
    EXPECT_EQ(r.applied, 1);
    EXPECT_EQ(rig.order("o1")->status, OrderStatus::ready);
    // The LSN is stored together with the status, so the same cloud state is not seen as new on a
    // later pass.
    EXPECT_EQ(rig.order("o1")->cloudLsn, changed);
    EXPECT_EQ(rig.watermark(inboundKey()), changed);
    const auto history =
        rig.run([](db::Db& c) { return db::OrderStatusEventsDao{}.historyOf(c, "o1"); });
    ASSERT_EQ(history.size(), historyBefore + 1);
    EXPECT_EQ(history.back().toStatus, "ready");
    // The history row names "cloud" in place of a terminal, which keeps mirrored changes apart
    // from local ones.
    EXPECT_EQ(history.back().deviceId, "cloud");
    // A status that came from the cloud must not be queued back to it, or the two sides would echo
    // each other.
    EXPECT_EQ(rig.outboxSize(), outboxBefore);
    ASSERT_TRUE(spinUntil([&] { return inboundEventsOf(rig.events, "order.statusChanged") > 0; }));
    EXPECT_EQ(
        log.messages(LogLevel::Warning, "inbound status: order o1 confirmed \u2192 ready").size(),
        1u);
}

TEST(InboundStatusPass, AStrongerLocalStatusStaysAndItsLsnIsRecorded) {
    ReconciliationRig rig;
    rig.seedShift(sampleShift("s1"));
    inboundSeedAcknowledged(rig, "o2", OrderStatus::ready, "IN_PROGRESS");
    // The cloud's NEW is read as confirmed, which is weaker than the local ready, so the write
    // path is asked and declines. That is why one attempt gives no application.
    const std::int64_t changed = rig.branch.changeOrderStatus("o2", "NEW");
    LogCapture log("reconciliation_sweeper");
    const InboundStatusResult r = runTask(rig.sweeper->pullInboundStatusOnce());
    EXPECT_EQ(r.attempted, 1);
    EXPECT_EQ(r.applied, 0);
    EXPECT_EQ(rig.order("o2")->status, OrderStatus::ready);
    // The LSN is recorded although the status was refused. Otherwise each pass would try the same
    // losing change again.
    EXPECT_EQ(rig.order("o2")->cloudLsn, changed);
    EXPECT_EQ(log.messages(LogLevel::Info, "inbound status: order o2 bulutdagi confirmed lokal "
                                           "ready ustidan o'tmadi")
                  .size(),
              1u);
    // Recorded: the same cloud state is not tried again.
    EXPECT_EQ(runTask(rig.sweeper->pullInboundStatusOnce()).attempted, 0);
}

TEST(InboundStatusPass, PagesWithoutOrderChangesMoveTheCursorToTheirTop) {
    ReconciliationRig rig;
    rig.seedShift(sampleShift("s1"));
    // An order the cloud never acknowledged to the branch takes the LSN and keeps its status.
    Order order = sampleOrder("o3", "s1");
    // No cloud LSN is recorded here, unlike in inboundSeedAcknowledged.
    rig.seedOrder(order);
    const std::int64_t first = rig.branch.putWritten(FakeCloudBranch::kOrders, "o3",
                                                     reconciliationCloudOrder("o3", "READY"));
    // A payment written after the order makes the page's highest LSN belong to something this pass
    // does not apply. The cursor must still pass it, or the same page would be read again and
    // again.
    const std::int64_t top = rig.branch.putWritten(FakeCloudBranch::kPayments, "px",
                                                   reconciliationCloudPayment("px", "elsewhere"));
    const InboundStatusResult r = runTask(rig.sweeper->pullInboundStatusOnce());
    EXPECT_EQ(r.attempted, 0);
    EXPECT_EQ(rig.order("o3")->status, OrderStatus::confirmed);
    EXPECT_EQ(rig.order("o3")->cloudLsn, first);
    EXPECT_EQ(rig.watermark(inboundKey()), top);

    // An unreadable manifest leaves the cursor where it was.
    rig.cloud.script("GET", "/api/v1/pos/sync/manifest", {FakeAnswer::json(503, "{}")});
    EXPECT_EQ(runTask(rig.sweeper->pullInboundStatusOnce()).attempted, 0);
    EXPECT_EQ(rig.watermark(inboundKey()), top);
}

// ---- the session mirror ----

struct SessionMirrorRig : ReconciliationRig {
    // Built from members of the base rig, which exist by the time this initializer runs. It shares
    // the bus with the rig, so its events land in rig.events.
    SessionInboundReconciler reconciler{database(), std::make_shared<CloudSessionPuller>(client),
                                        bus, clock};

    void seedSynced(const std::string& id, const std::string& device) {
        seedShift(sampleShift(id, device));
        // The synced mark says the cloud knows the session. The reconciler asks only about open
        // sessions carrying it, as the s2 case below shows.
        run([this, id](db::Db& c) { db::ShiftsDao{}.markSynced(c, id, kSyncNoon); });
    }
    std::optional<Shift> session(const std::string& id) {
        return run([id](db::Db& c) { return db::ShiftsDao{}.findById(c, id); });
    }
};

TEST(SessionInboundReconciler, MirrorsACloudCloseWithCountedCash) {
    SessionMirrorRig rig;
    rig.seedSynced("s1", "dev-1");
    // An order still attached to the session, to show what the mirrored close does with it.
    rig.seedOrder(sampleOrder("o-open", "s1"));
    rig.branch.putOpenSession("s1", "dev-1");
    // The figures agree with each other: 150000 counted less 140000 expected gives the discrepancy
    // of 10000, stored locally as the variance.
    rig.branch.closeSession("s1", 150000.0,
                            OrderedJson{{"expectedCash", 140000.0},
                                        {"discrepancy", 10000.0},
                                        {"closedAt", "2024-05-01T18:00:00"},
                                        {"notes", "counted twice"}});

    const SessionInboundResult r = runTask(rig.reconciler.run());
    // Counters not named here are zero, so the equality also rules out a created or uncounted
    // session.
    EXPECT_EQ(r, (SessionInboundResult{.closed = 1}));
    const auto closed = rig.session("s1");
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->status, ShiftStatus::closed);
    EXPECT_EQ(closed->actualCash, 150000.0);
    EXPECT_EQ(closed->expectedCash, 140000.0);
    EXPECT_EQ(closed->variance, 10000.0);
    EXPECT_EQ(closed->closeNote, "counted twice");
    EXPECT_EQ(closed->endTime, localAt(2024, 5, 1, 18));
    // The close detaches the order from the session and leaves it without one.
    EXPECT_FALSE(rig.order("o-open")->cashierSessionId.has_value());
    EXPECT_EQ(rig.outboxSize(), 0);
    // Leaves time for a second event to arrive before the exact count is checked.
    spinFor(20);
    EXPECT_EQ(inboundEventsOf(rig.events, "session.closed"), 1u);

    // Closed now: the next pass leaves it alone.
    EXPECT_EQ(runTask(rig.reconciler.run()), SessionInboundResult{});
}

TEST(SessionInboundReconciler, ACloudCloseWithoutCountedCashLeavesTheSessionOpen) {
    SessionMirrorRig rig;
    rig.seedSynced("s1", "dev-1");
    rig.branch.putOpenSession("s1", "dev-1");
    // A close with no counted amount. The branch cannot fill in the actual cash by itself, so the
    // session has to stay open.
    rig.branch.closeSession("s1", std::nullopt);
    // Never acknowledged by the cloud: not even asked about.
    rig.seedShift(sampleShift("s2", "dev-2"));

    LogCapture log("session_inbound");
    const SessionInboundResult r = runTask(rig.reconciler.run());
    EXPECT_EQ(r, (SessionInboundResult{.uncounted = 1}));
    EXPECT_EQ(rig.session("s1")->status, ShiftStatus::open);
    // The whole list of severe lines is compared, so one more line at that level would also fail.
    EXPECT_EQ(log.messages(LogLevel::Severe),
              (std::vector<std::string>{
                  "smena S-s1 (s1) bulutda YOPILGAN, lekin sanalgan naqd yo'q \u2014 lokalda "
                  "OCHIQ qoldirildi. Kassada sanab yopish kerak."}));
    EXPECT_TRUE(rig.cloud.requestsTo("GET", "/api/v1/pos/sessions/s2").empty());
    EXPECT_EQ(rig.cloud.requestsTo("GET", "/api/v1/pos/sessions/s1").size(), 1u);
}

TEST(SessionInboundReconciler, CreatesTheCloudsActiveSessionOnceEvenWhenPassesOverlap) {
    SessionMirrorRig rig;
    // Only the cloud knows this session; nothing is seeded locally.
    rig.branch.put(FakeCloudBranch::kSessions, "s9",
                   OrderedJson{{"id", "s9"},
                               {"status", "open"},
                               {"deviceId", "dev-9"},
                               {"employeeId", "u-9"},
                               {"shiftNumber", "S-9"},
                               {"openingCash", 50000},
                               {"openedAt", "2024-05-01T08:00:00"}});
    std::optional<SessionInboundResult> first;
    // The lambda captures by reference and its coroutine reads those captures after suspending, so
    // both the lambda and the captured locals must outlive the task.
    auto firstPass = [&]() -> QCoro::Task<void> {
        QCoro::Task<SessionInboundResult> running = rig.reconciler.run();
        first = co_await std::move(running);
    };
    // A QCoro task runs at once up to its first suspension, so the first pass is already under way
    // when the next line starts another.
    QCoro::Task<void> started = firstPass();
    // Started while the first is under way: returns at once.
    EXPECT_EQ(runTask(rig.reconciler.run()), SessionInboundResult{});
    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
    runTask(std::move(started));
    EXPECT_EQ(first->created, 1);
    // The session now exists locally, so a later pass finds the cloud's active session again and
    // adds nothing.
    EXPECT_EQ(runTask(rig.reconciler.run()).created, 0);

    const auto created = rig.session("s9");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->status, ShiftStatus::open);
    EXPECT_EQ(created->deviceId, "dev-9");
    EXPECT_EQ(created->userId, "u-9");
    EXPECT_EQ(created->beginningCash, 50000.0);
    EXPECT_EQ(created->startTime, localAt(2024, 5, 1, 8));
    // Created as already synced, because it came from the cloud; the empty outbox checked next
    // confirms that no opening is sent back.
    EXPECT_TRUE(created->syncedAt.has_value());
    EXPECT_EQ(rig.outboxSize(), 0);
    spinFor(20);
    EXPECT_EQ(inboundEventsOf(rig.events, "session.opened"), 1u);
    // Three passes but two requests: the overlapping one returned before asking the cloud.
    EXPECT_EQ(rig.cloud.requestsTo("GET", "/api/v1/pos/sessions/active").size(), 2u);
}

}  // namespace
}  // namespace kelmor::test
