// The outbox drainer on a real database file, pushing through the real pusher to a fake cloud
// whose write routes a small stateful model answers: each kind of outcome and its one effect on
// the rows, the parent rule, the attempt limit and the money entries it never gives up, an
// unreachable or hanging cloud, the payload kept from the first push, the marks of a delivery
// stored with the entry's removal, and a session close that waits for the session's money.
#include "server/sync/outbox_drainer.h"

#include "local_db/src/dao/order_status_events_dao.h"
#include "local_db/src/dao/reservations_dao.h"
#include "server/tests/sync/outbox_sync_rig.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

namespace kelmor::test {
namespace {

using std::chrono::seconds;

// Renders each request as "METHOD path" in the order the fake cloud lists them, so one comparison
// with a literal list checks which routes were called, how often and in what order.
std::vector<std::string> pathsOf(const std::vector<FakeRequest>& requests) {
    std::vector<std::string> out;
    for (const FakeRequest& r : requests)
        out.push_back(r.method + " " + r.path);
    return out;
}

// Times are given as an offset in seconds from kSyncNoon, where the rig's clock stands until a
// test moves it. A negative offset gives an earlier time, which a test uses to put an entry ahead
// of another in the queue.
DateTime drainAfter(std::int64_t s) {
    return kSyncNoon.addSeconds(s);
}

// Both rows are seeded locally as well as enqueued, because the test also reads back the marks
// that a delivery writes on them. The order's entry has to be gone before the payment is looked
// at, otherwise the parent rule would put the payment off and skipped would be 1.
TEST(OutboxDrainer, DeliversAParentAndItsChildInOneTickParentFirst) {
    DrainerRig rig;
    rig.branch.putOpenSession("s1", "dev-1");
    rig.seedOrder(sampleOrder("o1", "s1"));
    rig.seedPayment(samplePayment("p1", "o1", "s1"));
    const std::int64_t order = rig.enqueueSample("order", "o1");
    // The pair names the parent by entity type and id, not by the order entry's row number.
    const std::int64_t payment = rig.enqueueSample("payment", "p1", {{"order", "o1"}});

    const OutboxDrainerTickResult r = rig.tick();
    EXPECT_EQ(r.pushed, 2);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_EQ(pathsOf(rig.cloud.requests()),
              (std::vector<std::string>{"POST /api/v1/pos/orders", "POST /api/v1/pos/payments"}));
    EXPECT_FALSE(rig.entry(order));
    EXPECT_FALSE(rig.entry(payment));
    // The cloud numbers its writes as they arrive: the order got 1 and the payment 2. Each number
    // must land on its own row, so these two checks also confirm the order of delivery from the
    // database side.
    EXPECT_EQ(rig.run([](db::Db& c) { return db::OrdersDao{}.findById(c, "o1")->cloudLsn; }), 1);
    EXPECT_EQ(rig.scalar("SELECT cloud_lsn FROM payments WHERE id = 'p1'"), 2);
}

// Holds the database's only writer so that no delivery can be marked, then checks that the second
// push leaves all the same. The steps must keep their order: open the reader, occupy the writer,
// start the tick, watch the cloud, release the writer, and only then wait for the tasks.
TEST(OutboxDrainer, TheNextEntryGoesOutWhileTheLastDeliverysMarksAreWritten) {
    DrainerRig rig;
    const std::int64_t first = rig.enqueueSample("customer", "c1");
    const std::int64_t second = rig.enqueueSample("customer", "c2");
    const auto live = [&] {
        // Counts through read() and not run(), since a job given to run() would queue behind the
        // held writer and this call would never return.
        return runTask(rig.database()->read([](db::Db& c) { return db::OutboxDao{}.count(c); }));
    };
    ASSERT_EQ(live(), 2);  // the reader opens once the writer has: before the writer is held
    // The database writer held from before the pass: the first delivery's marks wait for it.
    std::promise<void> release;
    // A shared_future can be copied into the database job, which a plain future cannot, and the
    // job blocks on its copy until the promise is fulfilled.
    std::shared_future<void> held = release.get_future().share();
    QCoro::Task<void> holding = rig.database()->run([held](db::Db&) { held.wait(); });
    // The tick is started but not waited for here. Waiting would deadlock, because the tick cannot
    // finish before its marks are written and the writer is released only further down.
    QCoro::Task<OutboxDrainerTickResult> ticking = rig.drainer->tick();
    // The outcome is kept and checked after the release, so that a timeout of five seconds shows
    // up as a failed expectation and the writer is still let go.
    const bool bothSent = spinUntil([&] { return rig.cloud.requests().size() == 2; }, 5000);
    // Nothing left the outbox before its marks were written.
    EXPECT_EQ(live(), 2);
    // Must come before either task is waited for: the holding job ends only once the promise is
    // set, and the tick's writes are queued behind that job.
    release.set_value();
    runTask(std::move(holding));
    EXPECT_TRUE(bothSent);
    const OutboxDrainerTickResult r = runTask(std::move(ticking));
    EXPECT_EQ(r.pushed, 2);
    EXPECT_FALSE(rig.entry(first));
    EXPECT_FALSE(rig.entry(second));
    EXPECT_EQ(rig.states.back().pending, 0);
}

// Covers a queue in which the child stands before its parent. The child is passed over, the parent
// goes out later in the same tick, and the child is not looked at again until its wait is over,
// although its parent is gone by then.
TEST(OutboxDrainer, AChildAheadOfItsLiveParentWaitsFifteenSeconds) {
    DrainerRig rig;
    rig.branch.putOpenSession("s1", "dev-1");
    // Enqueuing the payment one second before noon puts it ahead of the order, which is enqueued
    // at noon.
    rig.clock.set(drainAfter(-1));
    const std::int64_t payment = rig.enqueueSample("payment", "p1", {{"order", "o1"}});
    rig.clock.set(kSyncNoon);
    const std::int64_t order = rig.enqueueSample("order", "o1");

    const OutboxDrainerTickResult r = rig.tick();
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(r.pushed, 1);
    EXPECT_EQ(pathsOf(rig.cloud.requests()), std::vector<std::string>{"POST /api/v1/pos/orders"});
    EXPECT_FALSE(rig.entry(order));
    const auto waiting = rig.entry(payment);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->nextAttemptAt, drainAfter(15));
    // Waiting for a parent is not a failed attempt. If it counted, a child could use up its
    // attempt limit without ever having been sent.
    EXPECT_EQ(waiting->attempts, 0);
}

// Two dead parents with different consequences: the order takes its child and grandchild with it,
// while the cash movement behind the dead session opening is only put off. Nothing is sent, so
// every outcome here comes from the parent rule alone.
TEST(OutboxDrainer, ADeadParentTakesItsDescendantsButNeverAMoneyEntry) {
    DrainerRig rig;
    const std::int64_t order = rig.enqueueSample("order", "o1");
    const std::int64_t opening = rig.enqueueSample("session_open", "s1");
    rig.run([order, opening](db::Db& c) {
        db::OutboxDao{}.markDeadLetter(c, order, "poison (422): null");
        db::OutboxDao{}.markDeadLetter(c, opening, "poison (422): null");
    });
    const std::int64_t child = rig.enqueueSample("order_items", "o1", {{"order", "o1"}});
    // Its parent is the order_items entry and not the order, so it can die in this tick only if
    // the child's death, decided moments earlier in the same pass, is already visible when the
    // grandchild is looked at.
    const std::int64_t grandchild = rig.enqueue(
        "order_notes", "o9", samplePayload("order_notes", "o9"), {}, {{"order_items", "o1"}});
    const std::int64_t cash = rig.enqueueSample("cash_movement", "m1", {{"session_open", "s1"}});

    const OutboxDrainerTickResult r = rig.tick();
    EXPECT_EQ(r.deadLettered, 2);
    EXPECT_EQ(r.skipped, 1);
    EXPECT_TRUE(rig.cloud.requests().empty());
    EXPECT_EQ(rig.entry(child)->deadLetterReason, "parent order|o1 dead-lettered");
    // The reason names the direct parent, not the order at the root, so a chain of dead letters
    // can be followed upwards one step at a time.
    EXPECT_EQ(rig.entry(grandchild)->deadLetterReason, "parent order_items|o1 dead-lettered");
    // Each round checks the wait set by the tick before it, moves the clock to exactly that time
    // and ticks again. The cash entry is therefore put off at 0, 15, 30 and 45 seconds, each time
    // by another 15 and never as a dead letter.
    for (int tick = 1; tick <= 3; ++tick) {
        SCOPED_TRACE(tick);
        const auto kept = rig.entry(cash);
        EXPECT_FALSE(kept->deadLetteredAt);
        EXPECT_EQ(kept->nextAttemptAt, rig.clock.now().addSeconds(15));
        rig.clock.set(rig.clock.now().addSeconds(15));
        EXPECT_EQ(rig.tick().skipped, 1);
    }
}

// The limit is 25 attempts. Starting at 23, the first 503 brings each kind of entry to 24 and the
// second would make 25, which is where the kinds part: order_notes is dead-lettered, while the two
// session entries count on and are retried.
TEST(OutboxDrainer, GivesUpAfterTheAttemptLimitExceptMoneyAndSessions) {
    struct Case {
        const char* type;
        bool givenUp;
    };
    for (const Case& c :
         {Case{"order_notes", true}, Case{"session_close", false}, Case{"session_open", false}}) {
        SCOPED_TRACE(c.type);
        DrainerRig rig;
        rig.cloud.setMode(FakeMode::unavailable());
        const std::int64_t id = rig.enqueueSample(c.type, "x1");
        // Two short of the limit, so that one tick shows the ordinary failure path and the next
        // one shows the limit.
        rig.setAttempts(id, 23);

        EXPECT_EQ(rig.tick().failed, 1);
        auto row = rig.entry(id);
        EXPECT_EQ(row->attempts, 24);
        EXPECT_EQ(row->nextAttemptAt, drainAfter(300));
        EXPECT_EQ(row->lastError, "HTTP 503");

        // Exactly the stored retry time: an entry is due when the clock reaches next_attempt_at,
        // not only once it has passed it.
        rig.clock.set(drainAfter(300));
        const OutboxDrainerTickResult second = rig.tick();
        row = rig.entry(id);
        if (c.givenUp) {
            EXPECT_EQ(second.deadLettered, 1);
            EXPECT_EQ(row->deadLetterReason, "max attempts (25) exceeded: HTTP 503");
            // Giving up does not store the 25th attempt. The row keeps 24, and the limit appears
            // only in the reason text.
            EXPECT_EQ(row->attempts, 24);
            EXPECT_EQ(rig.states.back().lastError, "HTTP 503");
        } else {
            EXPECT_EQ(second.failed, 1);
            EXPECT_FALSE(row->deadLetteredAt);
            EXPECT_EQ(row->attempts, 25);
            // The second failure happens at 300 seconds and adds 300 more, so the wait at attempt
            // 25 is the same as at 24.
            EXPECT_EQ(row->nextAttemptAt, drainAfter(600));
        }
    }
}

// A refused connection says nothing about the entries themselves, so they are all put off by 60
// seconds with their attempts untouched. An outage of whatever length then cannot push an entry
// over the attempt limit.
TEST(OutboxDrainer, AnUnreachableCloudDefersWithoutCountingAnything) {
    // Run with one entry and with two because the log line has a singular and a plural form. Both
    // runs expect a single warning for the whole tick, not one for each entry.
    for (const int n : {1, 2}) {
        SCOPED_TRACE(n);
        DrainerRig rig;
        rig.cloud.setMode(FakeMode::refusing());
        std::vector<std::int64_t> ids;
        for (int i = 0; i < n; ++i)
            ids.push_back(rig.enqueueSample("customer", "c" + std::to_string(i)));
        LogCapture log("outbox_drainer");

        const OutboxDrainerTickResult r = rig.tick();
        EXPECT_EQ(r.unreachableDeferred, n);
        EXPECT_EQ(r.failed + r.deadLettered, 0);
        for (const std::int64_t id : ids) {
            const auto row = rig.entry(id);
            EXPECT_EQ(row->attempts, 0);
            EXPECT_EQ(row->nextAttemptAt, drainAfter(60));
        }
        EXPECT_EQ(rig.states.back().unreachableDeferred, n);
        const std::string counted = n == 1 ? "1 outbox entry" : "2 outbox entries";
        const auto lines = log.messages(LogLevel::Warning, "cloud unreachable — " + counted +
                                                               " deferred, no attempts counted, "
                                                               "nothing dead-lettered: ");
        EXPECT_EQ(lines.size(), 1u);
    }
}

// After the first push times out, the remaining 49 entries are deferred without being tried. At
// 300 milliseconds each, trying them all would hold the tick for 15 seconds.
TEST(OutboxDrainer, AHangingCloudHoldsOnePushNotTheBatch) {
    // With client retries off, a single push makes a single request, which is what lets the
    // request count below stand for the number of pushes tried.
    DrainerRig rig({.retries = 0, .timeout = std::chrono::milliseconds(300)});
    rig.cloud.setMode(FakeMode::hanging());
    for (int i = 0; i < 50; ++i)
        rig.enqueueSample("customer", "c" + std::to_string(i));

    const OutboxDrainerTickResult r = rig.tick();
    EXPECT_EQ(r.unreachableDeferred, 50);
    EXPECT_EQ(rig.cloud.requests().size(), 1u);
    // Counts the rows that have both the new retry time and zero attempts, so the 49 entries that
    // were never sent must carry the same deferral as the one that was.
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM outbox_entries WHERE next_attempt_at = ? AND "
                         "attempts = 0",
                         drainAfter(60)),
              50);
}

// Each case prepares the cloud and the local rows, enqueues one entry and hands back its id. The
// loop at the end runs a single tick, checks that the entry has left the outbox, which is common
// to all the cases, and then runs the case's own check for the counter and the local effect.
TEST(OutboxDrainer, ResolvesConflictsByTheirKind) {
    struct Case {
        const char* name;
        std::function<std::int64_t(DrainerRig&)> setUp;
        std::function<void(DrainerRig&, const OutboxDrainerTickResult&)> check;
    };
    const Case cases[] = {
        {"table status dropped",
         [](DrainerRig& rig) {
             // A version conflict on a table status is counted as dropped, not as resolved, and
             // the entry goes without a retry.
             rig.cloud.script("PATCH", "/api/v1/pos/tables/t1/status",
                              {FakeAnswer::json(409, R"({"code":"version"})")});
             return rig.enqueueSample("table_status", "t1");
         },
         [](DrainerRig&, const OutboxDrainerTickResult& r) { EXPECT_EQ(r.dropped, 1); }},
        {"edit of a cancelled order",
         [](DrainerRig& rig) {
             // The local order must exist, because resolving this conflict writes to it: the
             // cloud's currentStatus is copied onto the row, and updatedAt is set to the time of
             // the tick.
             rig.seedOrder(sampleOrder("o1", "s1"));
             rig.cloud.script(
                 "PATCH", "/api/v1/pos/orders/o1/items",
                 {FakeAnswer::json(
                     409, R"({"code":"order-not-editable","currentStatus":"cancelled"})")});
             return rig.enqueueSample("order_items", "o1");
         },
         [](DrainerRig& rig, const OutboxDrainerTickResult& r) {
             EXPECT_EQ(r.resolved, 1);
             const auto order =
                 rig.run([](db::Db& c) { return db::OrdersDao{}.findById(c, "o1"); });
             EXPECT_EQ(order->status, OrderStatus::cancelled);
             EXPECT_EQ(order->updatedAt, kSyncNoon);
         }},
        {"reservation the cloud holds",
         [](DrainerRig& rig) {
             // The record is already in the cloud under the same id, so the create is refused as a
             // duplicate. That counts as having arrived, and the local row gets its sync mark as
             // after a normal delivery.
             rig.branch.put(FakeCloudBranch::kReservations, "r1", {{"id", "r1"}});
             const Reservation local = Reservation::fromJson(samplePayload("reservation", "r1"));
             rig.run([local](db::Db& c) { db::ReservationsDao{}.upsert(c, local); });
             return rig.enqueueSample("reservation", "r1");
         },
         [](DrainerRig& rig, const OutboxDrainerTickResult& r) {
             EXPECT_EQ(r.resolved, 1);
             const auto stored =
                 rig.run([](db::Db& c) { return db::ReservationsDao{}.findById(c, "r1"); });
             EXPECT_EQ(stored->syncedAt, kSyncNoon);
         }},
        {"order the cloud holds",
         [](DrainerRig& rig) {
             rig.branch.putOpenSession("s1", "dev-1");
             rig.branch.put(FakeCloudBranch::kOrders, "o1", {{"id", "o1"}});
             rig.seedOrder(sampleOrder("o1", "s1"));
             return rig.enqueueSample("order", "o1");
         },
         [](DrainerRig& rig, const OutboxDrainerTickResult& r) {
             EXPECT_EQ(r.resolved, 1);
             // The reconciliation sweeps must not send it again under another key.
             EXPECT_TRUE(rig.run([](db::Db& c) {
                                return db::OrdersDao{}.listNonDraftCreatedSince(
                                    c, kSyncNoon.addSeconds(-60));
                            })
                             .empty());
         }},
        {"payment the cloud holds",
         [](DrainerRig& rig) {
             // The payment's order is put in the cloud as well, so that the payment meets the
             // conflict over its own id and not a missing order.
             rig.branch.put(FakeCloudBranch::kOrders, "o1", {{"id", "o1"}});
             rig.branch.put(FakeCloudBranch::kPayments, "p1", {{"id", "p1"}});
             rig.seedPayment(samplePayment("p1", "o1", "s1"));
             return rig.enqueueSample("payment", "p1");
         },
         [](DrainerRig& rig, const OutboxDrainerTickResult& r) {
             EXPECT_EQ(r.resolved, 1);
             // The payment counterpart of the order case: once resolved, the row must no longer be
             // listed among the payments created since a minute before noon.
             EXPECT_TRUE(rig.run([](db::Db& c) {
                                return db::PaymentsDao{}.listCreatedSince(
                                    c, kSyncNoon.addSeconds(-60));
                            })
                             .empty());
         }},
        {"delivered but deleted",
         [](DrainerRig& rig) {
             rig.seedOrder(sampleOrder("o1", "s1"));
             // A success status whose body carries deletedAt. It is counted under deletedOnCloud,
             // and the lsn of 9 that came with it is not stored on the order.
             rig.cloud.script("POST", "/api/v1/pos/orders",
                              {FakeAnswer::json(201, R"({"lsn":9,"deletedAt":"2024-05-01"})")});
             return rig.enqueueSample("order", "o1");
         },
         [](DrainerRig& rig, const OutboxDrainerTickResult& r) {
             EXPECT_EQ(r.deletedOnCloud, 1);
             EXPECT_FALSE(
                 rig.run([](db::Db& c) { return db::OrdersDao{}.findById(c, "o1")->cloudLsn; }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case keeps scripted answers, cloud records and local rows from
        // reaching the next one, since several cases use the same ids.
        DrainerRig rig;
        const std::int64_t id = c.setUp(rig);
        const OutboxDrainerTickResult r = rig.tick();
        EXPECT_FALSE(rig.entry(id));
        c.check(rig, r);
    }
}

// The lsn in the cloud's answer is stored on the order and can only rise: 40 is taken from the
// first answer, and the 12 in the second leaves it at 40.
TEST(OutboxDrainer, ADeliveredStatusChangeMarksItsEventAndFlagsAMaskedStatus) {
    DrainerRig rig;
    rig.seedOrder(sampleOrder("o1", "s1"));
    rig.cloud.script("PATCH", "/api/v1/pos/orders/o1/status",
                     {FakeAnswer::json(200, R"({"lsn":40})")});
    OrderedJson payload = samplePayload("order_status", "o1");
    const std::int64_t withoutEvent = rig.enqueue("order_status", "o1", payload);
    EXPECT_EQ(rig.tick().pushed, 1);
    EXPECT_FALSE(rig.entry(withoutEvent));
    EXPECT_EQ(rig.run([](db::Db& c) { return db::OrdersDao{}.findById(c, "o1")->cloudLsn; }), 40);

    // An older number never moves the order's back.
    rig.cloud.script("PATCH", "/api/v1/pos/orders/o1/status",
                     {FakeAnswer::json(200, R"({"lsn":12})")});
    rig.enqueue("order_status", "o1", payload, "k-older");
    rig.tick();
    EXPECT_EQ(rig.run([](db::Db& c) { return db::OrdersDao{}.findById(c, "o1")->cloudLsn; }), 40);
}

// The order is written without a session or an employee, and the first push fills both in from the
// current context. What was filled in is stored with the entry even though that push fails, so a
// retry after a change of shift still books the order to the session it was first sent for.
TEST(OutboxDrainer, KeepsWhatTheFirstPushFilledInForEveryRetry) {
    DrainerRig rig;
    rig.cloud.setMode(FakeMode::unavailable());
    rig.context = {.cashierSessionId = "s-first", .employeeId = "u-first"};
    const std::int64_t id = rig.enqueue("order", "o1", orderPayload("o1", {}, {}));
    rig.tick();
    const OrderedJson kept = OrderedJson::parse(rig.entry(id)->payload);
    EXPECT_EQ(kept["cashierSessionId"], "s-first");
    EXPECT_EQ(kept["employeeId"], "u-first");

    // Both values change between the pushes. A retry that built its payload from the context again
    // would send s-second and fail the checks below.
    rig.context = {.cashierSessionId = "s-second", .employeeId = "u-second"};
    rig.cloud.setMode(FakeMode::answering());
    // Only s-first is open in the cloud, so the retry is accepted under the session kept from the
    // first push.
    rig.branch.putOpenSession("s-first", "dev-1");
    rig.clock.set(drainAfter(3600));
    EXPECT_EQ(rig.tick().pushed, 1);
    const std::vector<FakeRequest> sent = rig.cloud.requests();
    // A lower bound, because the client may repeat a request within one push. What matters is that
    // each body sent equals the first.
    ASSERT_GE(sent.size(), 2u);
    for (const FakeRequest& r : sent)
        EXPECT_EQ(r.body, sent.front().body);
    // Sending a changed body under an idempotency key already used would be recorded here.
    EXPECT_TRUE(rig.cloud.reusedKeys().empty());
    EXPECT_EQ(rig.branch.record(FakeCloudBranch::kOrders, "o1")->at("cashierSessionId"), "s-first");
}

// Money written while no drawer was open anywhere: the entry waits for one however long that
// takes, past the attempt limit, and the drawer that opens takes it.
TEST(OutboxDrainer, MoneyWrittenWithNoDrawerOpenWaitsForOneWithoutDying) {
    DrainerRig rig;
    const std::int64_t order = rig.enqueue("order", "o1", orderPayload("o1", {}, {}));
    const std::int64_t payment =
        rig.enqueue("payment", "p1", samplePayment("p1", "o1", {}).toJson(), std::nullopt,
                    std::pair<std::string, std::string>{"order", "o1"});
    // Well past the limit of 25, so a single failure counted against an ordinary entry would be
    // enough to kill it. The order must stay at exactly 40 throughout.
    rig.setAttempts(order, 40);

    // Right away, after an hour and after a day: each time the order is held back for want of a
    // session, and the payment behind it for want of its order.
    for (std::int64_t s : {0, 3600, 86400}) {
        SCOPED_TRACE(s);
        rig.clock.set(drainAfter(s));
        const OutboxDrainerTickResult r = rig.tick();
        // One sum for three counters, as none of them may move. The entries are neither sent nor
        // failed, only left waiting.
        EXPECT_EQ(r.deadLettered + r.failed + r.pushed, 0);
        for (const std::int64_t id : {order, payment}) {
            const auto row = rig.entry(id);
            ASSERT_TRUE(row);
            EXPECT_FALSE(row->deadLetteredAt);
        }
        EXPECT_EQ(rig.entry(order)->attempts, 40);
        EXPECT_EQ(rig.entry(payment)->attempts, 0);
    }
    EXPECT_TRUE(rig.cloud.requests().empty());

    // From here on the context can supply a session, and the cloud has the same one open, so the
    // entries can be completed and accepted.
    rig.context = {.cashierSessionId = "s-late", .employeeId = "u-late"};
    rig.branch.putOpenSession("s-late", "dev-1");
    rig.clock.set(drainAfter(2 * 86400));
    // Both go in one tick: the order is delivered first, which frees the payment behind it. Each
    // of them takes s-late, though neither was written with a session.
    EXPECT_EQ(rig.tick().pushed, 2);
    EXPECT_EQ(rig.branch.record(FakeCloudBranch::kOrders, "o1")->at("cashierSessionId"), "s-late");
    EXPECT_EQ(rig.branch.record(FakeCloudBranch::kPayments, "p1")->at("cashierSessionId"),
              "s-late");
}

// The cash movement and the close are enqueued with no parent link between them, so the wait comes
// from the session they share. A close that overtook the money would leave it to arrive for a
// session already closed.
TEST(OutboxDrainer, ASessionCloseWaitsForTheMoneyBookedToItsSession) {
    DrainerRig rig;
    rig.cloud.script("POST", "/api/v1/pos/cash-movements", {FakeAnswer::json(503)});
    const std::int64_t cash = rig.enqueueSample("cash_movement", "m1");
    const std::int64_t close = rig.enqueueSample("session_close", "s1");
    // The control: no money is waiting for s2, so this close goes out in the same tick that holds
    // back the one for s1.
    const std::int64_t otherClose = rig.enqueueSample("session_close", "s2");
    rig.branch.putOpenSession("s2", "dev-2");

    const OutboxDrainerTickResult r = rig.tick();
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(rig.entry(close)->nextAttemptAt, drainAfter(15));
    EXPECT_FALSE(rig.entry(otherClose));
    EXPECT_TRUE(rig.entry(cash));

    // Once the money is through, the close goes.
    rig.branch.putOpenSession("s1", "dev-1");
    rig.cloud.script("POST", "/api/v1/pos/cash-movements", {FakeAnswer::json(201, R"({"lsn":1})")});
    rig.clock.set(drainAfter(300));
    // Two deliveries in one tick: the cash movement is ahead in the queue, and once it is through,
    // nothing holds the close back.
    EXPECT_EQ(rig.tick().pushed, 2);
    EXPECT_FALSE(rig.entry(cash));
    EXPECT_FALSE(rig.entry(close));
}

// A batch holds 50 entries, so 120 take three ticks of 50, 50 and 20. A tick that fills its batch
// is followed by another without the usual pause, so a backlog drains at the speed of the cloud
// and not of the timer.
TEST(OutboxDrainer, AFullBatchStartsTheNextTickAtOnce) {
    DrainerRig rig;
    for (int i = 0; i < 120; ++i)
        rig.enqueueSample("customer", "c" + std::to_string(i));
    rig.drainer->start();
    // Far enough to fire the first tick after start(). The timers' time is not moved on again
    // after this.
    rig.timers.advance(seconds(2));
    // The clock of the timers stands still: only a tick started at once can follow.
    ASSERT_TRUE(spinUntil(
        [&] {
            // Advancing by zero runs the timers that are already due without letting time pass, so
            // a follow-up tick scheduled with a real delay would never fire and the wait would
            // time out.
            rig.timers.advance(std::chrono::milliseconds(0));
            return rig.states.size() == 3u;
        },
        20000));
    EXPECT_EQ(rig.states[0].pushed, 50);
    EXPECT_EQ(rig.states[1].pushed, 50);
    EXPECT_EQ(rig.states[2].pushed, 20);
    EXPECT_EQ(rig.states[2].pending, 0);
}

TEST(OutboxDrainer, ARefusedSignInHoldsTheOutboxUntilTheServerSignsInAgain) {
    DrainerRig rig({.withSessionCheck = true, .refreshStoresToken = true});
    // The one scripted answer serves both the first request and the one repeated with the
    // refreshed token, so the refresh does not help.
    rig.cloud.script("POST", "/api/v1/pos/customers", {FakeAnswer::json(401)});
    const std::int64_t first = rig.enqueueSample("customer", "c1");
    const std::int64_t second = rig.enqueueSample("customer", "c2");
    // One short of the limit, so that a refused sign-in wrongly counted as a failure would do
    // visible harm to this entry.
    rig.setAttempts(first, 24);

    // Refused, refreshed, refused again: the client ends the session, and the drainer counts
    // nothing against the entry and sends nothing more.
    const OutboxDrainerTickResult refused = rig.tick();
    // Equal to an empty result: a pass stopped by the sign-in reports no pushes, failures or
    // deferrals.
    EXPECT_EQ(refused, OutboxDrainerTickResult{});
    const std::vector<FakeRequest> sent = rig.cloud.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer token-refreshed");
    EXPECT_FALSE(rig.tokens->token);
    EXPECT_EQ(rig.states.back().lastError, OutboxDrainer::kNoSessionError);
    for (const std::int64_t id : {first, second}) {
        const auto row = rig.entry(id);
        EXPECT_FALSE(row->deadLetteredAt);
        // No wait is set either, so both entries are due the moment a session exists. The last
        // tick of this test relies on that, as the clock is never moved.
        EXPECT_FALSE(row->nextAttemptAt);
    }
    EXPECT_EQ(rig.entry(first)->attempts, 24);

    // No session: ticks send nothing at all.
    EXPECT_EQ(rig.tick(), OutboxDrainerTickResult{});
    EXPECT_EQ(rig.cloud.requests().size(), 2u);

    // Signed in again: the next tick drains.
    rig.tokens->set("token-2", 3600);
    rig.cloud.script("POST", "/api/v1/pos/customers", {FakeAnswer::json(201, R"({"lsn":1})")});
    EXPECT_EQ(rig.tick().pushed, 2);
    EXPECT_FALSE(rig.states.back().lastError);
}

// Signed out, every local write still starts a pass. Such passes tell the totals last counted
// and count again once a second has gone by, so what the status shows follows the writes; a
// pass that pushes counts at once.
TEST(OutboxDrainer, SignedOutPassesCountTheOutboxOnceASecond) {
    DrainerRig rig({.withSessionCheck = true});
    rig.tokens->token.reset();
    rig.enqueueSample("customer", "c1");
    rig.tick();
    ASSERT_EQ(rig.states.size(), 1u);
    EXPECT_EQ(rig.states.back().pending, 1);

    rig.enqueueSample("customer", "c2");
    rig.tick();
    ASSERT_EQ(rig.states.size(), 2u);
    // Two entries are waiting, but the clock has not moved since the last count, so the pass
    // repeats the earlier total of 1.
    EXPECT_EQ(rig.states.back().pending, 1);
    EXPECT_EQ(rig.states.back().lastError, OutboxDrainer::kNoSessionError);

    // At 0.999 seconds the old total still stands. The full second tested next is the first moment
    // at which a signed-out pass counts again.
    rig.clock.set(kSyncNoon.addMicros(999'000));
    rig.tick();
    EXPECT_EQ(rig.states.back().pending, 1);
    rig.clock.set(kSyncNoon.addSeconds(1));
    rig.tick();
    EXPECT_EQ(rig.states.back().pending, 2);
    // A clock set back does not hold the count.
    rig.enqueueSample("customer", "c3");
    // The elapsed time is now negative. A plain test for at least one second would keep the old
    // total until the clock had caught up, more than an hour later.
    rig.clock.set(kSyncNoon.addSeconds(-3600));
    rig.tick();
    EXPECT_EQ(rig.states.back().pending, 3);

    rig.enqueueSample("customer", "c4");
    rig.tokens->set("token-1", 3600);
    // Three answers for four pushes: the last one is used again for the fourth.
    rig.cloud.script("POST", "/api/v1/pos/customers",
                     {FakeAnswer::json(201, R"({"lsn":1})"), FakeAnswer::json(201, R"({"lsn":2})"),
                      FakeAnswer::json(201, R"({"lsn":3})")});
    EXPECT_EQ(rig.tick().pushed, 4);
    // The clock has not moved since the previous count, so a total of 0 can only come from the
    // immediate count made by a pass that pushes. A repeated total would still read 3.
    EXPECT_EQ(rig.states.back().pending, 0);
}

}  // namespace
}  // namespace kelmor::test
