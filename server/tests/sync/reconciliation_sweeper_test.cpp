// The incremental and deep reconciliation sweeps on a real database file against the fake
// cloud's branch: what each kind of divergence leaves in the outbox, in the local records and on
// the cloud.

#include "server/tests/sync/reconciliation_rig.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

using SweeperRig = ReconciliationRig;

const std::string kSweeperMaxAttempts = "max attempts (25) exceeded: 503";
const std::string kSweeperPoison = "poison (422): rejected";

Order sweeperOrder(const std::string& id, OrderStatus status = OrderStatus::confirmed,
                   DateTime createdAt = kSyncNoon) {
    Order order = sampleOrder(id, "s1");
    order.status = status;
    order.createdAt = createdAt;
    order.updatedAt = createdAt;
    return order;
}

TEST(ReconciliationSweeper, SweepRepairsEachOrderAndPaymentByTheOutboxAndManifest) {
    SweeperRig rig;
    rig.seedShift(sampleShift("s1"));
    // On its way: a live entry, not listed.
    rig.seedOrder(sweeperOrder("o-live"));
    rig.enqueueSample("order", "o-live");
    // Given up after too many attempts, with a payment that died with it.
    rig.seedOrder(sweeperOrder("o-tired"));
    rig.seedPayment(samplePayment("p-tired", "o-tired", "s1"));
    rig.kill(rig.enqueueSample("order", "o-tired"), kSweeperMaxAttempts);
    rig.kill(rig.enqueueSample("payment", "p-tired",
                               std::pair<std::string, std::string>{"order", "o-tired"}),
             "parent order|o-tired dead-lettered");
    // Refused by the cloud: only absence proof may retry it.
    rig.seedOrder(sweeperOrder("o-poison"));
    rig.kill(rig.enqueueSample("order", "o-poison"), kSweeperPoison);
    // No entry at all, and not on the cloud.
    rig.seedOrder(sweeperOrder("o-missing"));
    rig.seedEvent("o-missing", "e1", std::nullopt, "draft", std::nullopt);
    rig.seedEvent("o-missing", "e2", "draft", "confirmed", "u-7");
    // Cancelled straight from draft: never the cloud's business.
    rig.seedOrder(sweeperOrder("o-void", OrderStatus::cancelled));
    rig.seedEvent("o-void", "e3", "draft", "cancelled", "u-7");
    // Held by the cloud, with a payment the cloud never got.
    rig.seedOrder(sweeperOrder("o-held"));
    const std::int64_t heldLsn =
        rig.branch.putWritten(FakeCloudBranch::kOrders, "o-held", OrderedJson::object());
    rig.seedPayment(samplePayment("p-missing", "o-held", "s1"));

    const std::int64_t before = rig.outboxSize();
    const ReconciliationResult r = runTask(rig.sweeper->sweepOnce());

    EXPECT_EQ(r.ordersEnqueued, 1);
    EXPECT_EQ(r.paymentsEnqueued, 1);
    EXPECT_EQ(r.resurrected, 2);
    EXPECT_EQ(r.confirmed, 1);
    EXPECT_EQ(rig.sweeper->lastResult(), r);
    EXPECT_EQ(rig.outboxSize(), before + 2);

    EXPECT_EQ(rig.entriesOf("order", "o-live").size(), 1u);
    using Keys = std::vector<std::pair<std::string, std::string>>;
    for (const auto& [type, id] : Keys{{"order", "o-tired"}, {"payment", "p-tired"}}) {
        SCOPED_TRACE(id);
        const auto entries = rig.entriesOf(type, id);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_FALSE(entries[0].deadLetteredAt.has_value());
    }
    const auto poison = rig.entriesOf("order", "o-poison");
    ASSERT_EQ(poison.size(), 1u);
    EXPECT_TRUE(poison[0].deadLetteredAt.has_value());

    const auto missing = rig.entriesOf("order", "o-missing");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].operation, "create");
    EXPECT_EQ(missing[0].idempotencyKey, "reconcile-order-o-missing");
    EXPECT_FALSE(missing[0].dependencyType.has_value());
    const OrderedJson payload = OrderedJson::parse(missing[0].payload);
    EXPECT_EQ(payload.at("employeeId"), "u-7");
    EXPECT_EQ(payload.at("id"), "o-missing");
    EXPECT_TRUE(rig.entriesOf("order", "o-void").empty());

    const auto held = rig.order("o-held");
    EXPECT_EQ(held->cloudLsn, heldLsn);
    EXPECT_TRUE(held->reconciledAt.has_value());
    const auto payment = rig.entriesOf("payment", "p-missing");
    ASSERT_EQ(payment.size(), 1u);
    EXPECT_EQ(payment[0].idempotencyKey, "reconcile-payment-p-missing");
    EXPECT_EQ(payment[0].dependencyType, "order");
    EXPECT_EQ(payment[0].dependencyId, "o-held");

    // The sweep itself writes nothing to the cloud; the repaired entries travel the outbox.
    EXPECT_EQ(rig.posts("/api/v1/pos/orders"), 0u);
    EXPECT_FALSE(rig.branch.record(FakeCloudBranch::kOrders, "o-missing").has_value());
}

TEST(ReconciliationSweeper, SweepStoresCloudOnlyOrdersWithTheirMissingPayments) {
    SweeperRig rig;
    rig.branch.putWritten(FakeCloudBranch::kOrders, "c1",
                          reconciliationCloudOrder("c1", "IN_PROGRESS"));
    const std::int64_t cp1Lsn = rig.branch.putWritten(FakeCloudBranch::kPayments, "cp1",
                                                      reconciliationCloudPayment("cp1", "c1"));
    rig.branch.putWritten(FakeCloudBranch::kPayments, "cp2",
                          reconciliationCloudPayment("cp2", "c1"));
    // Its payments cannot be read, but the order is still taken in.
    rig.branch.putWritten(FakeCloudBranch::kOrders, "c2", reconciliationCloudOrder("c2", "NEW"));
    rig.cloud.script("GET", "/api/v1/pos/payments/order/c2", {FakeAnswer::json(503, "{}")});
    // Cannot be read at all: surfaced.
    rig.branch.putWritten(FakeCloudBranch::kOrders, "c3", reconciliationCloudOrder("c3", "LOST"));
    // Listed as deleted: not pulled.
    rig.branch.putWritten(FakeCloudBranch::kOrders, "c4", reconciliationCloudOrder("c4", "NEW"));
    rig.branch.markDeleted(FakeCloudBranch::kOrders, "c4");

    LogCapture log("reconciliation_sweeper");
    const ReconciliationResult r = runTask(rig.sweeper->sweepOnce());
    EXPECT_EQ(r.ordersPulled, 2);
    EXPECT_EQ(r.paymentsPulled, 2);
    EXPECT_EQ(r.cloudOnlyDetected, 1);

    const auto c1 = rig.order("c1");
    ASSERT_TRUE(c1.has_value());
    EXPECT_EQ(c1->status, OrderStatus::preparing);
    EXPECT_TRUE(c1->reconciledAt.has_value());
    EXPECT_EQ(rig.paymentLsn("cp1"), cp1Lsn);
    EXPECT_TRUE(rig.order("c2").has_value());
    EXPECT_FALSE(rig.order("c3").has_value());
    EXPECT_FALSE(rig.order("c4").has_value());
    EXPECT_EQ(log.messages(LogLevel::Warning,
                           "reconcile: cloud-only order c3 absent locally, pull failed")
                  .size(),
              1u);
    EXPECT_EQ(log.messages(LogLevel::Warning, "reconcile: payment pull for order c2 failed").size(),
              1u);
    // Nothing pulled goes back to the cloud.
    EXPECT_EQ(rig.outboxSize(), 0);

    // The next sweep finds them held: nothing pulled twice.
    rig.cloud.script("GET", "/api/v1/pos/payments/order/c2",
                     {FakeAnswer::json(200, OrderedJson::array().dump())});
    EXPECT_EQ(runTask(rig.sweeper->sweepOnce()).ordersPulled, 0);
}

TEST(ReconciliationSweeper, SweepSendsAgainCashMovementsAndRepaymentsWithoutAnEntry) {
    SweeperRig rig;
    rig.seedShift(sampleShift("s1"));
    rig.seedMovement("m1", "key-m1", "s1");
    rig.seedMovement("m-live", "key-m-live", "s1");
    rig.enqueueSample("cash_movement", "m-live");
    rig.seedRepayment("d1");
    rig.seedRepayment("d-synced", kSyncNoon);

    const ReconciliationResult r = runTask(rig.sweeper->sweepOnce());
    EXPECT_EQ(r.cashMovementsEnqueued, 1);
    EXPECT_EQ(r.debtsEnqueued, 1);

    const auto movement = rig.entriesOf("cash_movement", "m1");
    ASSERT_EQ(movement.size(), 1u);
    EXPECT_EQ(movement[0].idempotencyKey, "key-m1");
    EXPECT_EQ(movement[0].dependencyType, "session_open");
    EXPECT_EQ(movement[0].dependencyId, "s1");
    EXPECT_EQ(OrderedJson::parse(movement[0].payload).at("id"), "m1");
    EXPECT_EQ(rig.entriesOf("cash_movement", "m-live").size(), 1u);
    const auto repayment = rig.entriesOf("debt_repayment", "d1");
    ASSERT_EQ(repayment.size(), 1u);
    EXPECT_EQ(repayment[0].idempotencyKey, "d1");
    EXPECT_FALSE(repayment[0].dependencyType.has_value());
    EXPECT_TRUE(rig.entriesOf("debt_repayment", "d-synced").empty());

    // Delivered through the outbox as any other entry.
    rig.branch.putOpenSession("s1", "dev-1");
    rig.tick();
    EXPECT_TRUE(rig.branch.record(FakeCloudBranch::kCashMovements, "m1").has_value());
    EXPECT_TRUE(rig.branch.record(FakeCloudBranch::kDebtRepayments, "d1").has_value());
}

TEST(ReconciliationSweeper, WatermarkFollowsTheManifestAndAFailedReadChangesNothing) {
    SweeperRig rig;
    rig.branch.putWritten(FakeCloudBranch::kPayments, "px", reconciliationCloudPayment("px", "o"));
    const std::int64_t high = rig.branch.putWritten(FakeCloudBranch::kPayments, "py",
                                                    reconciliationCloudPayment("py", "o"));
    runTask(rig.sweeper->sweepOnce());
    EXPECT_EQ(rig.watermark(), high);
    const std::int64_t firstRun = rig.lastRunAt();
    ASSERT_GT(firstRun, 0);

    // Nothing new: the watermark stays, the run time moves, and the read starts above it.
    rig.clock.set(kSyncNoon.addSeconds(300));
    runTask(rig.sweeper->sweepOnce());
    EXPECT_EQ(rig.watermark(), high);
    EXPECT_EQ(rig.lastRunAt(), firstRun + 300);
    const auto reads = rig.cloud.requestsTo("GET", "/api/v1/pos/sync/manifest");
    EXPECT_NE(reads.back().query.find("sinceLsn=" + std::to_string(high)), std::string::npos);

    const ReconciliationResult kept = rig.sweeper->lastResult();
    const auto keptAt = rig.sweeper->lastRunAt();
    rig.seedShift(sampleShift("s1"));
    rig.seedOrder(sweeperOrder("o-missing"));
    rig.cloud.script("GET", "/api/v1/pos/sync/manifest", {FakeAnswer::json(500, "{}")});
    rig.clock.set(kSyncNoon.addSeconds(600));
    LogCapture log("reconciliation_sweeper");
    EXPECT_EQ(runTask(rig.sweeper->sweepOnce()), ReconciliationResult{});
    EXPECT_EQ(log.messages(LogLevel::Warning, "reconciliation sweep failed: ").size(), 1u);
    EXPECT_EQ(rig.outboxSize(), 0);
    EXPECT_EQ(rig.lastRunAt(), firstRun + 300);
    EXPECT_EQ(rig.sweeper->lastResult(), kept);
    EXPECT_EQ(rig.sweeper->lastRunAt(), keptAt);
}

// A record the cloud holds as deleted is marked once and never sent again: before, its entry fell
// below the watermark, it looked missing, and every sweep put it back in the outbox, bringing a
// voided payment back on the cloud.
TEST(ReconciliationSweeper, RecordsListedAsDeletedAreMarkedAndNeverSentAgain) {
    SweeperRig rig;
    rig.seedShift(sampleShift("s1"));
    rig.branch.putOpenSession("s1", "dev-1");
    rig.seedOrder(sweeperOrder("o-del"));
    rig.seedPayment(samplePayment("p-del", "o-del", "s1"));
    rig.branch.putWritten(FakeCloudBranch::kOrders, "o-del", OrderedJson::object());
    rig.branch.putWritten(FakeCloudBranch::kPayments, "p-del", OrderedJson::object());
    const std::int64_t orderLsn = rig.branch.markDeleted(FakeCloudBranch::kOrders, "o-del");
    const std::int64_t paymentLsn = rig.branch.markDeleted(FakeCloudBranch::kPayments, "p-del");

    runTask(rig.sweeper->sweepOnce());
    EXPECT_EQ(rig.order("o-del")->cloudLsn, orderLsn);
    EXPECT_TRUE(rig.order("o-del")->reconciledAt.has_value());
    EXPECT_EQ(rig.paymentLsn("p-del"), paymentLsn);
    for (int i = 0; i < 3; ++i) {
        rig.clock.set(kSyncNoon.addSeconds(300 * (i + 1)));
        const ReconciliationResult r = runTask(rig.sweeper->sweepOnce());
        EXPECT_EQ(r.ordersEnqueued + r.paymentsEnqueued, 0);
        rig.tick();
    }
    EXPECT_EQ(rig.posts("/api/v1/pos/orders"), 0u);
    EXPECT_EQ(rig.posts("/api/v1/pos/payments"), 0u);
    EXPECT_EQ(rig.outboxSize(), 0);
}

// ---- the deep sweep ----

TEST(ReconciliationSweeper, DeepSweepSendsAgainAnAcknowledgedOrderTheCloudDoesNotList) {
    SweeperRig rig;
    rig.seedShift(sampleShift("s1"));
    rig.seedOrder(sweeperOrder("o-lost"));
    rig.run([](db::Db& c) { db::OrdersDao{}.markCloudLsn(c, "o-lost", 4); });

    EXPECT_EQ(runTask(rig.sweeper->sweepOnce()).ordersEnqueued, 0);
    EXPECT_TRUE(rig.entriesOf("order", "o-lost").empty());
    const ReconciliationResult deep = runTask(rig.sweeper->deepSweepOnce());
    EXPECT_EQ(deep.ordersEnqueued, 1);
    EXPECT_EQ(rig.sweeper->lastDeepResult(), deep);
    const auto entries = rig.entriesOf("order", "o-lost");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].idempotencyKey, "reconcile-order-o-lost");
    // The deep sweep reads the whole manifest and leaves the watermark to the incremental one.
    EXPECT_NE(
        rig.cloud.requestsTo("GET", "/api/v1/pos/sync/manifest").back().query.find("sinceLsn=0&"),
        std::string::npos);
}

TEST(ReconciliationSweeper, DeepSweepRetriesPoisonOnlyWhenTheManifestProvesAbsence) {
    SweeperRig rig;
    rig.seedShift(sampleShift("s1"));
    rig.seedOrder(sweeperOrder("o-unlisted"));
    rig.seedPayment(samplePayment("p-unlisted", "o-unlisted", "s1"));
    rig.kill(rig.enqueueSample("order", "o-unlisted"), kSweeperPoison);
    rig.kill(rig.enqueueSample("payment", "p-unlisted",
                               std::pair<std::string, std::string>{"order", "o-unlisted"}),
             "parent order|o-unlisted dead-lettered");
    rig.seedOrder(sweeperOrder("o-listed"));
    rig.kill(rig.enqueueSample("order", "o-listed"), kSweeperPoison);
    const std::int64_t listedLsn =
        rig.branch.putWritten(FakeCloudBranch::kOrders, "o-listed", OrderedJson::object());
    // A return given up for any reason comes back on every deep pass.
    rig.kill(rig.enqueueSample("order_return", "o-listed"), kSweeperPoison);

    const ReconciliationResult r = runTask(rig.sweeper->deepSweepOnce());
    EXPECT_EQ(r.resurrected, 2);
    EXPECT_EQ(r.confirmed, 1);
    using Keys = std::vector<std::pair<std::string, std::string>>;
    for (const auto& [type, id] :
         Keys{{"order", "o-unlisted"}, {"payment", "p-unlisted"}, {"order_return", "o-listed"}}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(rig.entriesOf(type, id).at(0).deadLetteredAt.has_value());
    }
    EXPECT_TRUE(rig.entriesOf("order", "o-listed").at(0).deadLetteredAt.has_value());
    EXPECT_EQ(rig.order("o-listed")->cloudLsn, listedLsn);
    EXPECT_TRUE(rig.order("o-listed")->reconciledAt.has_value());
}

TEST(ReconciliationSweeper, DeepSweepImportsTheLedgerAndPrunesOnlyAWholeOne) {
    struct Case {
        const char* name;
        std::vector<FakeAnswer> ledger;  // none: the branch's own ledger
        bool pruned;
        bool poisonRevived;
        bool pulledAny;
    };
    OrderedJson fullPage{{"content", OrderedJson::array()}, {"last", false}};
    for (int i = 0; i < 500; ++i) {
        fullPage["content"].push_back(OrderedJson{{"id", "cloud-d" + std::to_string(i)},
                                                  {"direction", "REPAYMENT"},
                                                  {"debtorId", "c-1"},
                                                  {"amount", 1000},
                                                  {"occurredAt", "2024-05-01T10:00:00"}});
    }
    const std::vector<Case> cases{
        {"whole", {}, true, true, true},
        {"cut at the limit", {FakeAnswer::json(200, fullPage.dump())}, false, false, true},
        {"unreadable", {FakeAnswer::json(500, "{}")}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SweeperRig rig;
        rig.branch.putLedgerEntry(rig.repayment("d-cloud").toJson());
        if (!c.ledger.empty()) rig.cloud.script("GET", "/api/v1/pos/debts/transactions", c.ledger);
        // Known to the cloud once, gone from its ledger now.
        rig.seedRepayment("d-gone", kSyncNoon);
        // Refused by the cloud as a poison; only a whole ledger proves it missing there.
        rig.seedRepayment("d-poison");
        rig.kill(rig.enqueueSample("debt_repayment", "d-poison"), kSweeperPoison);

        const ReconciliationResult r = runTask(rig.sweeper->deepSweepOnce());
        EXPECT_EQ(rig.repaymentDeleted("d-gone"), c.pruned);
        EXPECT_EQ(r.debtsPulled > 0, c.pulledAny);
        EXPECT_EQ(r.debtsResurrected, c.poisonRevived ? 1 : 0);
        EXPECT_EQ(!rig.entriesOf("debt_repayment", "d-poison").at(0).deadLetteredAt.has_value(),
                  c.poisonRevived);
        EXPECT_EQ(r.debtsEnqueued, 0);
    }
}

TEST(ReconciliationSweeper, ASecondPassWhileOneRunsReturnsZerosAtOnce) {
    SweeperRig rig;
    rig.seedShift(sampleShift("s1"));
    rig.seedOrder(sweeperOrder("o-missing"));
    const ReconciliationResult earlierDeep = runTask(rig.sweeper->deepSweepOnce());
    ASSERT_EQ(earlierDeep.ordersEnqueued, 1);

    rig.cloud.script("GET", "/api/v1/pos/sync/manifest",
                     {FakeAnswer::json(200, R"({"entries":[],"highWaterLsn":0})")
                          .after(std::chrono::milliseconds(300))});
    bool done = false;
    ReconciliationResult incremental;
    auto pass = [&]() -> QCoro::Task<void> {
        QCoro::Task<ReconciliationResult> sweeping = rig.sweeper->sweepOnce();
        incremental = co_await std::move(sweeping);
        done = true;
    };
    QCoro::Task<void> running = pass();
    ASSERT_TRUE(spinUntil([&] { return rig.manifestReads() == 2; }));
    EXPECT_EQ(runTask(rig.sweeper->deepSweepOnce()), ReconciliationResult{});
    EXPECT_EQ(runTask(rig.sweeper->sweepOnce()), ReconciliationResult{});
    EXPECT_EQ(rig.sweeper->lastDeepResult(), earlierDeep);
    EXPECT_EQ(rig.manifestReads(), 2u);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    runTask(std::move(running));
}

TEST(ReconciliationSweeper, DeepWindowReachesBackToAnEarlierOpenSession) {
    const DateTime longAgo = kSyncNoon.addSeconds(-79 * 3600);
    for (const bool widened : {false, true}) {
        SCOPED_TRACE(widened);
        SweeperRig rig(widened ? std::optional(kSyncNoon.addSeconds(-80 * 3600)) : std::nullopt);
        rig.seedShift(sampleShift("s1"));
        rig.seedOrder(sweeperOrder("o-old", OrderStatus::completed, longAgo));
        EXPECT_EQ(runTask(rig.sweeper->deepSweepOnce()).ordersEnqueued, widened ? 1 : 0);
    }
}

TEST(ReconciliationSweeper, DisposedDuringAPassItWritesNothingMore) {
    SweeperRig rig;
    rig.seedShift(sampleShift("s1"));
    rig.seedOrder(sweeperOrder("o-missing"));
    rig.cloud.script("GET", "/api/v1/pos/sync/manifest",
                     {FakeAnswer::json(200, R"({"entries":[],"highWaterLsn":0})")
                          .after(std::chrono::milliseconds(200))});
    bool done = false;
    ReconciliationResult result;
    auto pass = [&]() -> QCoro::Task<void> {
        QCoro::Task<ReconciliationResult> sweeping = rig.sweeper->sweepOnce();
        result = co_await std::move(sweeping);
        done = true;
    };
    QCoro::Task<void> running = pass();
    ASSERT_TRUE(spinUntil([&] { return rig.manifestReads() == 1; }));
    rig.sweeper->dispose();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    runTask(std::move(running));
    EXPECT_EQ(result, ReconciliationResult{});
    EXPECT_EQ(rig.outboxSize(), 0);
    EXPECT_FALSE(rig.watermark().has_value());
}

TEST(ReconciliationSweeper, TimersRunTheSweepsOnTheirPeriods) {
    SweeperRig rig;
    rig.sweeper->start();
    rig.sweeper->start();
    rig.timers.advance(std::chrono::seconds(299));
    spinFor(20);
    EXPECT_EQ(rig.manifestReads(), 0u);
    rig.timers.advance(std::chrono::seconds(1));
    ASSERT_TRUE(spinUntil([&] { return rig.sweeper->lastRunAt().has_value(); }));
    EXPECT_EQ(rig.manifestReads(), 1u);
    rig.sweeper->stop();
    rig.timers.advance(std::chrono::seconds(1800));
    spinFor(20);
    EXPECT_EQ(rig.manifestReads(), 1u);
}

}  // namespace
}  // namespace kelmor::test
