// The outbox repair run at each drainer build, and the reconnect service that wakes the drainer
// on local writes and on the cloud's return, over a real database file and the real drainer
// pushing to a fake cloud branch. No fake timer is ever advanced here: every push seen comes
// from a kick.
#include "server/sync/outbox_reconciler.h"

#include "local_db/src/dao/outbox_dao.h"
#include "server/core/services/event_bus.h"
#include "server/sync/outbox_reconnect_service.h"
#include "server/tests/fake_reconciliation_sweeper.h"
#include "server/tests/sync/outbox_sync_rig.h"
#include "tests/support/event_loop.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <future>

using namespace kelmor;
using namespace kelmor::test;

namespace {

// Builds the same shape that samplePayload gives for "order_items", with the order under the key
// "order", then swaps its one line for an empty array. The other fields stay valid, so the missing
// items are the only difference from a normal payload.
OrderedJson emptyItemsPayload(const std::string& id) {
    OrderedJson order = sampleOrder(id, "s1").toJson();
    order["items"] = OrderedJson::array();
    return OrderedJson{{"order", order}};
}

// Puts the entry among the dead letters through the DAO, as a stored reason and a dead-letter
// time. The wording of the reason matters: the cases below expect "poison (...)" to stay dead or
// be dropped, and the text from maxAttemptsReason or parentDeadLetteredReason to be revived.
void killEntry(DrainerRig& rig, std::int64_t id, const std::string& reason) {
    rig.run(
        [id, reason, &rig](db::Db& c) { db::OutboxDao(rig.clock).markDeadLetter(c, id, reason); });
}

// The condition is pasted into the SQL as it stands, so pass literal text only. No matching row
// gives 0, not the -1 that scalar keeps for a query without rows.
std::int64_t reconcilerCount(DrainerRig& rig, const std::string& where) {
    return rig.scalar("SELECT COUNT(*) FROM outbox_entries WHERE " + where);
}

}  // namespace

TEST(OutboxReconciler, DropsPoisonedEmptyItemsRevivesRetryableAndRecoversSessionOpens) {
    DrainerRig rig;
    LogCapture log("outbox_reconciler");
    // This entry and the next carry the same empty-items payload and differ only in their reason.
    // One must be dropped and the other revived, which shows that an empty list alone does not
    // condemn an entry.
    const std::int64_t poisoned =
        rig.enqueue("order_items", "o-empty", emptyItemsPayload("o-empty"));
    killEntry(rig, poisoned, "poison (422): items must not be empty");
    const std::int64_t tired = rig.enqueue("order_items", "o-tired", emptyItemsPayload("o-tired"));
    // Gives the row a count that can be told from 0, so the later check on attempts proves a
    // reset.
    rig.setAttempts(tired, 25);
    killEntry(rig, tired, db::outbox::maxAttemptsReason(25, "503"));
    // Not JSON: left as it is, and the run goes on to the shifts.
    const std::int64_t garbled = rig.enqueue("order_items", "o-garbled", OrderedJson());
    // The enqueue helper dumps a JSON value and so can't store text that fails to parse; the bad
    // payload has to be written over the row afterwards.
    rig.run([garbled](db::Db& c) {
        c.execute("UPDATE outbox_entries SET payload = '{not json' WHERE id = ?", garbled);
    });
    killEntry(rig, garbled, "poison (400): bad body");
    // An open shift with no syncedAt and no outbox entry: the cloud would never hear of it unless
    // the run adds a session_open.
    rig.seedShift(sampleShift("sh-lost"));

    // The rig's drainer is not started in this test, so every change to the rows below comes from
    // the reconciler.
    OutboxReconciler reconciler(rig.database(), rig.clock);
    const OutboxReconcileResult first = runTask(reconciler.run());
    // One entry or shift per counter. The garbled entry is counted in none of them, since it is
    // neither revived nor dropped.
    EXPECT_EQ(first, (OutboxReconcileResult{
                         .resurrected = 1, .sessionOpensReenqueued = 1, .emptyItemsDropped = 1}));
    EXPECT_FALSE(rig.entry(poisoned).has_value());
    const auto revived = rig.entry(tired);
    ASSERT_TRUE(revived.has_value());
    EXPECT_FALSE(revived->deadLetteredAt.has_value());
    EXPECT_EQ(revived->attempts, 0);
    const auto kept = rig.entry(garbled);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->deadLetteredAt.has_value());
    EXPECT_EQ(kept->payload, "{not json");

    // The expected key is a fixed prefix plus the shift id, here "sh-lost", so it can be worked
    // out again from the shift alone.
    EXPECT_EQ(reconcilerCount(rig, "entity_type = 'session_open' AND entity_id = 'sh-lost' AND "
                                   "idempotency_key = 'session-open-recovery-sh-lost' AND "
                                   "dead_lettered_at IS NULL"),
              1);
    EXPECT_EQ(log.messages(LogLevel::Warning, "outbox reconcile: "),
              std::vector<std::string>{"outbox reconcile: 1 dead-letter resurrected, 1 "
                                       "session_open re-enqueued, 1 empty-items poison dropped"});
    // A drop removes the row for good, so it gets a warning of its own besides the summary line.
    EXPECT_EQ(log.messages(LogLevel::Warning, "dropped un-pushable").size(), 1u);

    // A second build finds the recovery entry live and adds none.
    const OutboxReconcileResult second = runTask(reconciler.run());
    // The default result has every counter at zero. A run that changes nothing also stays silent:
    // the summary count below is still 1, from the first run.
    EXPECT_EQ(second, OutboxReconcileResult{});
    EXPECT_EQ(reconcilerCount(rig, "entity_type = 'session_open'"), 1);
    EXPECT_EQ(log.messages(LogLevel::Warning, "outbox reconcile: ").size(), 1u);
}

// Two shifts that need opposite answers: sh-dead has a session_open, but a dead one, while
// sh-synced has none and needs none because its syncedAt is set.
TEST(OutboxReconciler, ADeadSessionOpenDoesNotCountAsPresentAndSyncedShiftsAreLeftAlone) {
    DrainerRig rig;
    rig.seedShift(sampleShift("sh-dead"));
    Shift synced = sampleShift("sh-synced");
    synced.syncedAt = kSyncNoon;
    rig.seedShift(synced);
    const std::int64_t dead = rig.enqueueSample("session_open", "sh-dead");
    killEntry(rig, dead, "poison (400): bad shift");

    // The temporary reconciler lives until the end of this statement, and runTask finishes the
    // coroutine within it. Keeping the task for later would leave it running on a destroyed
    // object.
    const OutboxReconcileResult result = runTask(OutboxReconciler(rig.database(), rig.clock).run());
    EXPECT_EQ(result.sessionOpensReenqueued, 1);
    // The filter on dead_lettered_at leaves out the poisoned original, so the one row counted is
    // the new entry.
    EXPECT_EQ(reconcilerCount(rig, "entity_type = 'session_open' AND entity_id = 'sh-dead' AND "
                                   "dead_lettered_at IS NULL"),
              1);
    EXPECT_EQ(reconcilerCount(rig, "entity_id = 'sh-synced'"), 0);
}

namespace {

// The reconnect service over the rig's drainer, a connectivity service never started (the test
// publishes its states) and an event bus.
struct ReconnectRig {
    // Declared first so that it is destroyed last: the connectivity service is built on its client
    // and timers, and the reconnect service holds a pointer to its clock.
    DrainerRig rig;
    std::shared_ptr<ConnectivityService> connectivity =
        std::make_shared<ConnectivityService>(rig.client, rig.timers);
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<FakeReconciliationSweeper> sweeper =
        std::make_shared<FakeReconciliationSweeper>();
    std::shared_ptr<OutboxReconnectService> service;

    // With `withBus` false the service gets a null bus, yet `bus` itself still exists, so a test
    // can emit on it and see that nobody listens.
    explicit ReconnectRig(bool withBus = true) {
        rig.drainer->start();
        service = std::make_shared<OutboxReconnectService>(
            OutboxReconnectDeps{.database = rig.database(),
                                .connectivity = connectivity,
                                .drainer = rig.drainer,
                                .sweeper = sweeper,
                                .bus = withBus ? bus : nullptr,
                                .clock = &rig.clock});
        service->start();
    }
    // The service stops first, while the drainer it kicks is still running. Both stops are waited
    // for before any member goes away. A test may already have stopped the service, so its stop
    // has to bear a second call.
    ~ReconnectRig() {
        runTask(service->stop());
        runTask(rig.drainer->stop());
    }
    void publish(ConnectivityStatus status) {
        ConnectivityState state;
        state.status = status;
        emit connectivity->states(state);
    }
    // Counts live entries with a retry time set, whether or not that time has passed; dead letters
    // are left out.
    std::int64_t delayed() {
        return rig.scalar("SELECT COUNT(*) FROM outbox_entries WHERE next_attempt_at IS NOT NULL "
                          "AND dead_lettered_at IS NULL");
    }
};

}  // namespace

TEST(OutboxReconnectService, AnOrderEventClearsDelaysKeepsAttemptsAndPushes) {
    ReconnectRig r;
    // The sample order names session s1, so that session is set up on both sides, as a local shift
    // and as an open session in the cloud.
    r.rig.seedShift(sampleShift("s1"));
    r.rig.branch.putOpenSession("s1", "dev-1");
    const std::int64_t order = r.rig.enqueueSample("order", "o1");
    // A recorded failure sets a retry delay. The clock stands still, so the delay can't run out by
    // itself, and the order can only go once something clears it.
    r.rig.run(
        [order, &r](db::Db& c) { db::OutboxDao(r.rig.clock).recordFailure(c, order, "503"); });
    r.rig.run(
        [order, &r](db::Db& c) { db::OutboxDao(r.rig.clock).recordFailure(c, order, "503"); });
    ASSERT_EQ(r.delayed(), 1);

    // Neither a print status nor a session event wakes anything.
    r.bus->emitMessage(WsMessage{.type = "print.status"});
    r.bus->emitMessage(WsMessage{.type = "session.opened"});
    // Nothing can be waited for when nothing should happen, so the event loop simply runs for a
    // while to let an unwanted push show itself.
    spinFor(100);
    EXPECT_EQ(r.delayed(), 1);
    EXPECT_FALSE(r.rig.branch.record(FakeCloudBranch::kOrders, "o1").has_value());

    r.bus->emitMessage(WsMessage{.type = "order.created"});
    ASSERT_TRUE(spinUntil(
        [&] { return r.rig.branch.record(FakeCloudBranch::kOrders, "o1").has_value(); }, 5000));
    // The cloud has the order before the local row is removed, so the row's departure needs a wait
    // of its own.
    EXPECT_TRUE(spinUntil([&] { return !r.rig.entry(order).has_value(); }, 5000));
}

TEST(OutboxReconnectService, AnOrderEventKeepsAttemptCountsWhileTheCloudIsAway) {
    ReconnectRig r;
    r.rig.cloud.setMode(FakeMode::refusing());
    const std::int64_t order = r.rig.enqueueSample("order", "o1");
    r.rig.setAttempts(order, 4);
    r.rig.run([order, &r](db::Db& c) {
        db::OutboxDao(r.rig.clock).defer(c, order, std::chrono::seconds(300));
    });
    r.bus->emitMessage(WsMessage{.type = "order.created"});
    // A recorded state is the sign that the kicked drainer has reported, so the row is read only
    // after it.
    ASSERT_TRUE(spinUntil([&] { return !r.rig.states.empty(); }, 5000));
    const auto stored = r.rig.entry(order);
    ASSERT_TRUE(stored.has_value());
    // The clear made the entry due and it was tried, but an unreachable cloud is reported as a
    // deferral, not a failure: 4 stays 4.
    EXPECT_EQ(stored->attempts, 4);
    EXPECT_EQ(r.rig.states.back().unreachableDeferred, 1);
}

TEST(OutboxReconnectService, ADelaySetWhileAWritesClearWaitsIsClearedByTheWritesAfterIt) {
    ReconnectRig r;
    r.rig.drainer->setPaused(true);  // the kicks push nothing: only the clears act
    const std::int64_t order = r.rig.enqueueSample("order", "o1");
    // The database worker held, so that what follows queues behind it in this order: the first
    // write's clear, a delay the drainer sets, and whatever the later writes ask.
    std::promise<void> release;
    // A shared_future because the lambda captures it by copy, which a plain future does not allow.
    std::shared_future<void> held = release.get_future().share();
    // The task starts at once and is kept, not awaited: waiting for it before release is set would
    // block forever.
    QCoro::Task<void> holding = r.rig.database()->run([held](db::Db&) { held.wait(); });
    r.bus->emitMessage(WsMessage{.type = "order.created"});
    const Clock* clock = &r.rig.clock;
    QCoro::Task<void> delaying = r.rig.database()->run([order, clock](db::Db& c) {
        db::OutboxDao(*clock).defer(c, order, std::chrono::seconds(300));
    });
    // Ten of each type, all while the first clear is still queued. If these were ignored because a
    // clear is already pending, the 300 s delay queued after that clear would survive, and the
    // check below would time out.
    for (int n = 0; n < 20; ++n)
        r.bus->emitMessage(WsMessage{.type = n % 2 ? "payment.created" : "table.updated"});
    release.set_value();
    runTask(std::move(holding));
    runTask(std::move(delaying));
    EXPECT_TRUE(spinUntil([&] { return r.delayed() == 0; }, 5000));
}

TEST(OutboxReconnectService, ConnectivityReturnRevivesRetryableDeadLettersAndSweeps) {
    ReconnectRig r;
    r.rig.seedShift(sampleShift("s1"));
    r.rig.branch.putOpenSession("s1", "dev-1");
    const std::int64_t tired = r.rig.enqueueSample("order", "o-tired");
    r.rig.setAttempts(tired, 25);
    killEntry(r.rig, tired, db::outbox::maxAttemptsReason(25, "503"));
    // The parent is passed by hand; the sample payment's own payload still names order o1. Its
    // dead-letter reason blames the parent, so it should come back together with o-tired.
    const std::int64_t orphan = r.rig.enqueueSample("payment", "p-orphan", {{"order", "o-tired"}});
    killEntry(r.rig, orphan, db::outbox::parentDeadLetteredReason("order", "o-tired"));
    const std::int64_t poisoned = r.rig.enqueueSample("customer", "c-bad");
    killEntry(r.rig, poisoned, db::outbox::poisonReason(422, "null"));
    // Held back by the cloud being away: refused to push until the cloud answers.
    r.rig.cloud.setMode(FakeMode::refusing());
    const std::int64_t live = r.rig.enqueueSample("cash_movement", "m1");
    r.rig.setAttempts(live, 7);
    r.rig.run([live, &r](db::Db& c) {
        db::OutboxDao(r.rig.clock).defer(c, live, std::chrono::seconds(300));
    });

    // Gives the service a known state other than online, so the next publish is a real return.
    // Going offline by itself must revive and sweep nothing.
    r.publish(ConnectivityStatus::offline);
    spinFor(50);
    EXPECT_TRUE(r.rig.entry(tired)->deadLetteredAt.has_value());
    EXPECT_TRUE(r.sweeper->passes.empty());

    r.publish(ConnectivityStatus::online);
    ASSERT_TRUE(spinUntil([&] { return !r.sweeper->passes.empty(); }, 5000));
    EXPECT_EQ(r.sweeper->passes, std::vector<std::string>{"incremental"});
    for (const std::int64_t id : {tired, orphan}) {
        const auto entry = r.rig.entry(id);
        ASSERT_TRUE(entry.has_value());
        EXPECT_FALSE(entry->deadLetteredAt.has_value());
    }
    EXPECT_TRUE(r.rig.entry(poisoned)->deadLetteredAt.has_value());
    // The tick started by the return found the cloud still away: nothing counted.
    ASSERT_TRUE(spinUntil([&] { return !r.rig.states.empty(); }, 5000));
    // Unlike an order event, a return also resets the counts: tired goes from 25 to 0 and live
    // from 7 to 0. They can be checked after the tick because the refusing cloud adds no attempt.
    for (const std::int64_t id : {tired, orphan, live})
        EXPECT_EQ(r.rig.entry(id)->attempts, 0);

    // Online again while online: nothing happens.
    r.rig.setAttempts(live, 3);
    r.publish(ConnectivityStatus::online);
    spinFor(100);
    EXPECT_EQ(r.sweeper->passes.size(), 1u);
    EXPECT_EQ(r.rig.entry(live)->attempts, 3);
}

TEST(OutboxReconnectService, AServiceStartedBeforeTheFirstProbeTreatsTheFirstOnlineAsAReturn) {
    ReconnectRig r(/*withBus=*/false);
    // No probe runs in this rig, so the status is still unknown here; the test depends on unknown
    // to online counting as a return.
    ASSERT_EQ(r.service->lastStatus(), ConnectivityStatus::unknown);
    r.rig.seedShift(sampleShift("s1"));
    r.rig.branch.putOpenSession("s1", "dev-1");
    const std::int64_t tired = r.rig.enqueueSample("order", "o1");
    // Only the reason marks this entry as out of attempts; the attempts column is not set to 25
    // here.
    killEntry(r.rig, tired, db::outbox::maxAttemptsReason(25, "503"));

    // Without a bus, a write event wakes nothing.
    r.bus->emitMessage(WsMessage{.type = "order.created"});
    spinFor(50);
    EXPECT_TRUE(r.rig.states.empty());

    r.publish(ConnectivityStatus::online);
    ASSERT_TRUE(spinUntil(
        [&] { return r.rig.branch.record(FakeCloudBranch::kOrders, "o1").has_value(); }, 5000));
    EXPECT_EQ(r.sweeper->passes.size(), 1u);
}

TEST(OutboxReconnectService, AStoppedServiceWakesNothing) {
    ReconnectRig r;
    const std::int64_t order = r.rig.enqueueSample("order", "o1");
    r.rig.run([order, &r](db::Db& c) {
        db::OutboxDao(r.rig.clock).defer(c, order, std::chrono::seconds(300));
    });
    // Only the service is stopped. The drainer still runs and would answer a kick, so the silence
    // below is the service's doing.
    runTask(r.service->stop());
    r.bus->emitMessage(WsMessage{.type = "order.created"});
    r.publish(ConnectivityStatus::online);
    spinFor(100);
    EXPECT_EQ(r.delayed(), 1);
    EXPECT_TRUE(r.sweeper->passes.empty());
    EXPECT_TRUE(r.rig.states.empty());
}
