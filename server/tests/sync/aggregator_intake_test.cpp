// The aggregator order intake against the fake cloud's aggregator queue, on a real database
// file: the reachability check, an empty queue, a new order's number and events, a revision
// written twice, a cancellation and a reduced line with their kitchen tickets, a failed
// acknowledgement and a refused queue.
#include "server/sync/aggregator_order_poller.h"

#include "api_client/src/endpoints/aggregator_endpoint.h"
#include "local_db/src/dao/aggregator_orders_dao.h"
#include "printing/src/dispatch/print_dispatcher.h"
#include "printing/src/model/print_job.h"
#include "printing/src/model/print_job_result.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/sync/aggregator_order_writer.h"
#include "server/tests/kitchen/kitchen_fire_fixture.h"
#include "server/tests/sync/outbox_sync_rig.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// Tests filter the fake cloud's request log by this path, which tells a fetch of the queue from
// the reachability check that a poll sends first to /api/v1/pos/me.
constexpr const char* kPendingPath = "/api/v1/pos/aggregator/orders/pending";

// Builds an order with one line whose id and product stay the same whatever the arguments, so a
// second revision with another quantity reads as a change of that line and not as a new one. The
// unit price is 10, so a quantity of 3 gives 30 both as the line's total and as the order's. The
// revision is not part of the body; it is passed to queueAggregatorOrder.
OrderedJson aggregatorCloudOrder(const std::string& id, const std::string& status,
                                 std::int64_t quantity, const std::string& source = "YANDEX_EATS") {
    return OrderedJson{{"id", id},
                       {"status", status},
                       {"source", source},
                       {"orderType", "DELIVERY"},
                       {"createdAt", "2024-05-01T07:00:00.000Z"},
                       {"items", OrderedJson::array({{{"id", "l1"},
                                                      {"productId", "p-plov"},
                                                      {"productName", "Plov"},
                                                      {"unitPrice", 10},
                                                      {"quantity", quantity},
                                                      {"totalPrice", 10 * quantity}}})},
                       {"total", 10 * quantity}};
}

// Joins a real poller and writer to the fixture's database, bus and kitchen, while the cloud, the
// timers and the clock stay in the test's hands. The member order matters: branch is built from
// cloud, and poller, declared last, lets go of its reference before the timers and the client it
// was given are destroyed.
struct IntakeRig : KitchenFireFixture {
    FakeCloud cloud;
    FakeCloudBranch branch{cloud};
    std::shared_ptr<MemoryTokens> tokens = std::make_shared<MemoryTokens>();
    std::shared_ptr<CloudClient> client;
    FakeTimerSource timers;
    std::shared_ptr<AggregatorOrderPoller> poller;

    IntakeRig() {
        tokens->set("token-1", 3600);
        client = syncCloudClient(cloud.baseUrl(), tokens, 0);
        // Lets the reachability check pass by default. A test that needs another outcome scripts
        // the same route again before it polls.
        cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, R"({"id":"u1"})")});
        AggregatorOrderWriterDeps deps;
        deps.database = database;
        deps.bus = busHandle;
        // The kitchen is a member of the fixture, so the pointer gets a deleter that does nothing;
        // an ordinary one would delete an object that is not on the heap. The fixture is the base
        // class and therefore outlives the members declared here.
        deps.kitchen = std::shared_ptr<KitchenFire>(&kitchen, [](KitchenFire*) {});
        deps.deviceId = "server-1";
        deps.clock = &clock;
        // The poller works on the fake timers and the fixture's clock, so its interval of 15
        // seconds passes only when a test advances them.
        poller = std::make_shared<AggregatorOrderPoller>(
            std::make_shared<AggregatorEndpoint>(client),
            std::make_shared<AggregatorOrderWriter>(std::move(deps)),
            AggregatorOrderPoller::reachabilityOf(client, std::chrono::seconds(4)),
            AggregatorOrderPoller::ackRecorderOf(database), std::chrono::seconds(15), &timers,
            &clock);
        // The product of aggregatorCloudOrder is bound to this station, which gives its lines a
        // kitchen printer to go to when part of an order is withdrawn.
        station("hot", "Issiq oshxona", {"k1"});
        bindPrinterGroup("p-plov", "hot");
    }

    // Runs one tick to its end without the timer, so a test decides when a poll happens and can
    // compare the whole result, in which counters that are not named must be zero.
    AggregatorPollResult poll() { return runTask(poller->tick()); }
    // Counts the events of all order types together, so comparing it before and after a poll shows
    // that nothing at all was published about orders.
    std::size_t orderEvents() {
        std::size_t n = 0;
        for (const WsMessage& m : messages())
            if (m.type.starts_with("order.")) ++n;
        return n;
    }
    // Reads the intake's own row for an order, which holds the acknowledged revision. The result
    // is empty when the order has no row, which differs from a row whose ackedRevision is empty.
    std::optional<db::AggregatorOrderRow> bookkeeping(const std::string& id) {
        auto rows = run([id](db::Db& c) { return db::AggregatorOrdersDao{}.byOrderIds(c, {id}); });
        if (!rows.contains(id)) return std::nullopt;
        return rows.at(id);
    }
    // The kitchen has every line of the order fired, as a firing would leave it.
    void fireAll(const std::string& id) {
        run([this, id](db::Db& c) {
            // The order must already be stored by an earlier poll, because the lookup is
            // dereferenced without a check.
            Order order = *db::OrdersDao(clock).findById(c, id);
            for (OrderItem& item : order.items) {
                // The fired amount is what a later revision is measured against: with 3 fired and
                // 1 left, the kitchen is told to drop 2.
                item.firedQuantity = item.quantity;
                item.createdAt = clock.now();
            }
            db::OrdersDao(clock).upsert(c, order);
        });
    }
};

TEST(AggregatorIntake, AnUnreachableCloudSkipsThePoll) {
    IntakeRig rig;
    rig.cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(503, "{}")});
    // The result must be marked as skipped with no failure counted, so a cloud that is down is not
    // reported as a failed poll.
    EXPECT_EQ(rig.poll(), AggregatorPollResult{.skipped = true});
    EXPECT_TRUE(rig.cloud.requestsTo("GET", kPendingPath).empty());
}

TEST(AggregatorIntake, AnEmptyQueueFetchesAndAcknowledgesNothing) {
    IntakeRig rig;
    // A default result also means that skipped is false: the poll did run and found nothing.
    EXPECT_EQ(rig.poll(), AggregatorPollResult{});
    EXPECT_EQ(rig.cloud.requestsTo("GET", kPendingPath).size(), 1u);
    // The two requests are the reachability check and the fetch of the queue.
    EXPECT_EQ(rig.cloud.requests().size(), 2u);
    EXPECT_TRUE(rig.branch.aggregatorAcks().empty());
}

TEST(AggregatorIntake, ANewOrderGetsTheDaysNextNumberAndIsAcknowledged) {
    IntakeRig rig;
    LogCapture log("aggregator_writer");
    // The only stored order carries 006, so 007 can come only from the last number; counting the
    // day's orders would give 002. The order is completed, which shows that closed orders still
    // use up their numbers.
    rig.seedOrder(
        makeOrder("o-old", OrderStatus::completed, {}, [](Order& o) { o.orderNumber = "006"; }));
    rig.branch.queueAggregatorOrder(aggregatorCloudOrder("agg-1", "NEW", 2), "YANDEX_EATS", "Y-100",
                                    1);
    EXPECT_EQ(rig.poll(), (AggregatorPollResult{.pending = 1, .created = 1, .acked = 1}));

    const Order stored = rig.stored("agg-1");
    EXPECT_EQ(stored.orderNumber, "007");
    EXPECT_EQ(stored.source, OrderSource::yandexEats);
    const auto created = rig.messagesOf("order.created");
    ASSERT_EQ(created.size(), 1u);
    std::vector<std::string> keys;
    // The keys are collected in the order the payload holds them, and the comparison below
    // includes that order. Sorted by name, deviceId would come first.
    for (const auto& [key, value] : created[0].payload->items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"order", "deviceId"}));
    EXPECT_EQ(rig.statusEvents("agg-1").size(), 1u);
    EXPECT_EQ(rig.branch.aggregatorAcks(),
              (std::vector<std::pair<std::string, std::int64_t>>{{"agg-1", 1}}));
    // The acknowledged revision travels in the query of the POST. Using at() turns a missing
    // request into an exception and a failed test instead of a read past the end.
    EXPECT_EQ(
        rig.cloud.requestsTo("POST", "/api/v1/pos/aggregator/orders/agg-1/delivered").at(0).query,
        "revision=1");
    const auto row = rig.bookkeeping("agg-1");
    ASSERT_TRUE(row);
    // The acknowledgement is also recorded locally, in the intake's own row.
    EXPECT_EQ(row->ackedRevision, 1);
    EXPECT_EQ(log.messages(LogLevel::Info, "agregator buyurtmasi yozildi"),
              std::vector<std::string>{
                  "agregator buyurtmasi yozildi order|agg-1 (#007, YANDEX_EATS Y-100)"});

    // The same revision again, unchanged: acknowledged, and nothing else happens.
    const std::size_t events = rig.orderEvents();
    // Hands out revision 1 a second time, as a cloud would that had not taken note of the first
    // acknowledgement.
    rig.branch.queueAggregatorOrder(aggregatorCloudOrder("agg-1", "NEW", 2), "YANDEX_EATS", "Y-100",
                                    1);
    EXPECT_EQ(rig.poll(), (AggregatorPollResult{.pending = 1, .acked = 1}));
    EXPECT_EQ(rig.orderEvents(), events);
    EXPECT_EQ(rig.statusEvents("agg-1").size(), 1u);
    EXPECT_TRUE(rig.jobs().empty());
    // One acknowledgement for each delivery: the repeat writes nothing but must still be
    // confirmed, since an order leaves the queue only that way.
    EXPECT_EQ(rig.branch.aggregatorAcks().size(), 2u);
}

// F24 of the issue: the ticket names the order's own source.
TEST(AggregatorIntake, ACancellationPrintsATicketPerFiredLine) {
    IntakeRig rig;
    rig.branch.queueAggregatorOrder(aggregatorCloudOrder("agg-2", "IN_PROGRESS", 2), "YANDEX_EATS",
                                    "Y-200", 1);
    ASSERT_EQ(rig.poll().created, 1);
    // Without fired lines the kitchen would have nothing to take back, and the ticket below would
    // have no cause.
    rig.fireAll("agg-2");
    // Creating the order has already added a status event, so the cancellation is measured as one
    // more than this.
    const std::size_t statusEventsBefore = rig.statusEvents("agg-2").size();

    rig.branch.queueAggregatorOrder(aggregatorCloudOrder("agg-2", "CANCELLED", 2), "YANDEX_EATS",
                                    "Y-200", 2);
    EXPECT_EQ(rig.poll(), (AggregatorPollResult{.pending = 1, .acked = 1, .cancelled = 1}));
    EXPECT_EQ(rig.statusEvents("agg-2").size(), statusEventsBefore + 1);
    // Read after the poll, so that both events below are compared with the version that was stored
    // and terminals can order them against the row.
    const std::int64_t version = *rig.version("agg-2");
    const auto updated = rig.messagesOf("order.updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ((*updated[0].payload)["change"], "aggregator");
    EXPECT_EQ((*updated[0].payload)["version"], version);
    const auto changed = rig.messagesOf("order.statusChanged");
    ASSERT_EQ(changed.size(), 1u);
    // The cloud's IN_PROGRESS was stored as preparing, and the event names that local status as
    // the starting point.
    EXPECT_EQ((*changed[0].payload)["fromStatus"], "preparing");
    EXPECT_EQ((*changed[0].payload)["toStatus"], "cancelled");
    EXPECT_EQ((*changed[0].payload)["version"], version);

    const std::vector<PrintJob> jobs = rig.jobs();
    // The order has a single fired line, hence a single job.
    ASSERT_EQ(jobs.size(), 1u);
    const std::string ticket = jobs[0].toJson().dump();
    EXPECT_NE(ticket.find("yandexEats bekor qildi"), std::string::npos) << ticket;
    EXPECT_EQ(ticket.find("Uzum Tezkor"), std::string::npos);
}

// The second argument chooses the wording: true for a cancelled order, "bekor qildi", and false
// for a changed one, "o'zgartirdi". The function is static, so no rig is needed.
TEST(AggregatorIntake, TheReasonNamesTheSource) {
    EXPECT_EQ(AggregatorOrderWriter::cancellationReason("uzumTezkor", true),
              "Uzum Tezkor bekor qildi");
    EXPECT_EQ(AggregatorOrderWriter::cancellationReason("uzumTezkor", false),
              "Uzum Tezkor o'zgartirdi");
    EXPECT_EQ(AggregatorOrderWriter::cancellationReason("yandexEats", true),
              "yandexEats bekor qildi");
}

TEST(AggregatorIntake, AReducedLineIsCancelledInTheKitchen) {
    IntakeRig rig;
    LogCapture log("aggregator_writer");
    rig.branch.queueAggregatorOrder(aggregatorCloudOrder("agg-3", "IN_PROGRESS", 3), "UZUM_TEZKOR",
                                    "U-300", 1);
    ASSERT_EQ(rig.poll().created, 1);
    rig.fireAll("agg-3");
    rig.branch.queueAggregatorOrder(aggregatorCloudOrder("agg-3", "IN_PROGRESS", 1), "UZUM_TEZKOR",
                                    "U-300", 2);
    // The quantity falls from 3 to 1 while the cloud's status stays IN_PROGRESS. The poll
    // therefore counts changed items and no cancellation, and the bus gets order.updated without
    // order.statusChanged.
    EXPECT_EQ(rig.poll(), (AggregatorPollResult{.pending = 1, .acked = 1, .itemsChanged = 1}));
    EXPECT_EQ(rig.messagesOf("order.updated").size(), 1u);
    EXPECT_TRUE(rig.messagesOf("order.statusChanged").empty());
    const auto lines = log.messages(LogLevel::Info, "agregator buyurtmasi o'zgardi");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("qatorlar=almashdi)")) << lines[0];
    const std::vector<PrintJob> jobs = rig.jobs();
    ASSERT_EQ(jobs.size(), 1u);
}

// The intake with the real print dispatcher behind the kitchen and the station's printer on a
// loopback port: the kitchen reads what reaches the printer's socket, not what a job says.
struct IntakeAtPrinterRig : IntakeRig {
    FakeTcpPrinter printer;
    std::shared_ptr<PrintDispatcherService> printing;

    IntakeAtPrinterRig() {
        // Saves the station again under the same id, now with a printer whose transport points at
        // the fake printer's port, so that a job ends in a real socket write.
        PrinterGroup hot{.id = "hot", .name = "Issiq oshxona", .kind = PrinterGroupKind::items};
        hot.printers.push_back(PrinterConfig{
            .id = "k1",
            .name = "Kitchen",
            .role = PrinterRole::kitchen,
            .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = printer.port()}}});
        runTask(groups->save(hot));

        printing = startPrinting();
    }
    // The dispatcher is stopped in the destructor's body, while the printer, the database and the
    // rest of the rig still exist; members are destroyed only after it.
    ~IntakeAtPrinterRig() { runTask(printing->stop()); }
};

// A cancelled order and a reduced line both reach the station printer naming the order's own
// source: the marketplace's display name for Uzum Tezkor, the stored source for any other.
TEST(AggregatorIntake, KitchenTicketsAtThePrinterNameTheOrdersSource) {
    struct Case {
        const char* source;
        const char* status;     // of the second revision
        std::int64_t quantity;  // of the second revision, the first has 3
        const char* reason;
        const char* otherSource;  // must not appear on the ticket
        const char* line;         // the amount the kitchen is told to drop
    };
    // The quantity to drop is the fired 3 less what remains: a cancellation withdraws all 3
    // although its revision still says 3, and a reduction to 1 withdraws 2. In the last case the
    // forbidden text is the stored spelling of the same source, so the display name must replace
    // it and not stand beside it.
    for (const Case& c :
         {Case{"YANDEX_EATS", "CANCELLED", 3, "yandexEats bekor qildi", "Uzum Tezkor", "3 x Plov"},
          Case{"UZUM_TEZKOR", "IN_PROGRESS", 1, "Uzum Tezkor o'zgartirdi", "yandexEats",
               "2 x Plov"},
          Case{"UZUM_TEZKOR", "CANCELLED", 3, "Uzum Tezkor bekor qildi", "uzumTezkor",
               "3 x Plov"}}) {
        SCOPED_TRACE(std::string(c.source) + " " + c.status);
        // Each case gets a fresh rig because all of them use the order id agg-p and expect exactly
        // one ticket.
        IntakeAtPrinterRig rig;
        rig.branch.queueAggregatorOrder(aggregatorCloudOrder("agg-p", "IN_PROGRESS", 3, c.source),
                                        c.source, "P-1", 1);
        ASSERT_EQ(rig.poll().created, 1);
        rig.fireAll("agg-p");
        rig.branch.queueAggregatorOrder(
            aggregatorCloudOrder("agg-p", c.status, c.quantity, c.source), c.source, "P-1", 2);
        ASSERT_EQ(rig.poll().acked, 1);

        ASSERT_TRUE(spinUntil([&] { return !rig.printer.received().empty(); }, 5000));
        // The wait above ends with the first ticket; this extra time lets a second one arrive, so
        // that the size check can catch a duplicate.
        spinFor(100);
        ASSERT_EQ(rig.printer.received().size(), 1u);
        const QByteArray& ticket = rig.printer.received()[0];
        EXPECT_TRUE(ticket.contains(c.reason)) << ticket.toStdString();
        EXPECT_TRUE(ticket.contains(c.line)) << ticket.toStdString();
        EXPECT_FALSE(ticket.contains(c.otherSource)) << ticket.toStdString();
    }
}

TEST(AggregatorIntake, AFailedAcknowledgementIsRetriedOnTheNextPoll) {
    IntakeRig rig;
    LogCapture log("aggregator_poll");
    rig.branch.queueAggregatorOrder(aggregatorCloudOrder("agg-4", "NEW", 1), "YANDEX_EATS", "Y-400",
                                    1);
    rig.branch.setAggregatorAckFailing(true);
    // The order is created and the poll still counts a failure: writing comes before
    // acknowledging, and a failed acknowledgement does not undo the write.
    EXPECT_EQ(rig.poll(), (AggregatorPollResult{.pending = 1, .created = 1, .failed = 1}));
    // The search text stops at the colon because what follows is the error's own wording.
    EXPECT_EQ(log.messages(LogLevel::Severe, "agregator buyurtmasini yozib bo'lmadi order|agg-4 "
                                             "(YANDEX_EATS Y-400): ")
                  .size(),
              1u);
    // The row exists but holds no acknowledged revision, so the order does not pass for confirmed.
    EXPECT_EQ(rig.bookkeeping("agg-4")->ackedRevision, std::nullopt);

    rig.branch.setAggregatorAckFailing(false);
    // Nothing is queued again here: the unacknowledged order is still pending in the cloud. The
    // second poll finds it stored, creates nothing and only confirms it.
    EXPECT_EQ(rig.poll(), (AggregatorPollResult{.pending = 1, .acked = 1}));
    EXPECT_EQ(rig.branch.aggregatorAcks(),
              (std::vector<std::pair<std::string, std::int64_t>>{{"agg-4", 1}}));
    EXPECT_EQ(rig.messagesOf("order.created").size(), 1u);
}

TEST(AggregatorIntake, ARefusedQueueFailsThePoll) {
    IntakeRig rig;
    LogCapture log("aggregator_poll");
    // A 401 still proves that the cloud answers, so the poll goes on to the queue and fails there.
    // A 503 at this point would make it skip instead.
    rig.cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(401, R"({"error":"expired"})")});
    rig.cloud.script("GET", kPendingPath, {FakeAnswer::json(401, R"({"error":"expired"})")});
    EXPECT_EQ(rig.poll(), AggregatorPollResult{.failed = 1});
    EXPECT_EQ(log.messages(LogLevel::Severe, "agregator poll yiqildi: ").size(), 1u);
}

TEST(AggregatorIntake, PollsOnItsTimerUntilStopped) {
    IntakeRig rig;
    LogCapture log("aggregator_poll");
    rig.poller->start();
    // The second start must change nothing, which the single log line below shows.
    rig.poller->start();
    EXPECT_EQ(log.messages(LogLevel::Info),
              std::vector<std::string>{"agregator poll started (interval=15s)"});
    // One millisecond short of the interval. The first poll waits for a full interval after start,
    // so not even the reachability check may have been sent.
    rig.timers.advance(std::chrono::milliseconds(14'999));
    spinFor(20);
    EXPECT_TRUE(rig.cloud.requests().empty());
    rig.timers.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(spinUntil([&] { return rig.cloud.requestsTo("GET", kPendingPath).size() == 1u; }));
    // Stopping comes before another 60 seconds, which is four intervals, so a timer left running
    // would show up as further requests.
    runTask(rig.poller->stop());
    rig.timers.advance(std::chrono::seconds(60));
    spinFor(50);
    EXPECT_EQ(rig.cloud.requestsTo("GET", kPendingPath).size(), 1u);
    // With halted set, even a direct tick asks nothing, and its result is the default one, not a
    // skipped one.
    rig.poller->halted = true;
    EXPECT_EQ(rig.poll(), AggregatorPollResult{});
    EXPECT_EQ(rig.cloud.requestsTo("GET", kPendingPath).size(), 1u);
}

}  // namespace
}  // namespace kelmor::test
