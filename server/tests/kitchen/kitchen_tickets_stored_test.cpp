// Kitchen tickets kept in the database from the write that made them until their printer's final
// result: stored with the fire (or cancellation) in one transaction, forgotten once finished,
// and taken back by the print service of the next run with the time they were first queued.
#include "server/tests/kitchen/kitchen_fire_fixture.h"

#include "local_db/src/dao/kitchen_print_jobs_dao.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace kelmor {
namespace {

using test::kOrderNoon;
using test::runTask;
using test::spinUntil;

// o1 (number 042): three pieces of p-l1, whose station "Issiq" has one printer at the given port
// (none: a port nothing listens on).
class StoredTicketsKitchen : public test::KitchenFireFixture {
public:
    explicit StoredTicketsKitchen(std::optional<quint16> printerPort = std::nullopt) {
        quint16 port = printerPort.value_or(0);
        // Listening on port 0 yields a free port, and leaving the block closes it again, so
        // connection attempts there are refused at once instead of timing out.
        if (!printerPort) {
            QTcpServer probe;  // closed again at once: nothing listens there afterwards
            probe.listen(QHostAddress::LocalHost, 0);
            port = probe.serverPort();
        }
        PrinterGroup group{.id = "hot", .name = "Issiq", .kind = PrinterGroupKind::items};
        group.printers.push_back(
            PrinterConfig{.id = "k1",
                          .name = "k1",
                          .role = PrinterRole::kitchen,
                          .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = port}}});
        runTask(groups->save(group));
        bindPrinterGroup("p-l1", "hot");
        // The order number is set because it is stored beside each ticket and appears in the
        // warnings checked below.
        seedOrder(test::makeOrder("o1", OrderStatus::confirmed, {test::orderLine("l1", 3)},
                                  [](Order& o) { o.orderNumber = "042"; }));
    }

    std::vector<db::KitchenPrintJobRow> storedTickets() {
        return run([](db::Db& c) { return db::KitchenPrintJobsDao{}.listAll(c); });
    }
    std::vector<std::string> storedIds() {
        std::vector<std::string> ids;
        for (const db::KitchenPrintJobRow& row : storedTickets())
            ids.push_back(row.jobId);
        return ids;
    }
    // Payloads of the print.status messages in the order they were published, so index 0 is the
    // first ticket to reach a result.
    std::vector<nlohmann::ordered_json> statuses() {
        std::vector<nlohmann::ordered_json> out;
        for (const WsMessage& m : messagesOf("print.status"))
            out.push_back(*m.payload);
        return out;
    }
    // What a write that stores a ticket meets when the disk refuses it.
    void refuseStoredTickets() {
        // The trigger makes each insert into the ticket table fail while other tables still accept
        // writes, so a stamp written outside the ticket's transaction would show. Being TEMP, it
        // belongs to this connection and leaves no trace in the file.
        run([](db::Db& c) {
            c.executeScript(
                "CREATE TEMP TRIGGER refuse_tickets BEFORE INSERT ON kitchen_print_jobs "
                "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
        });
    }
};

// The three writes that send tickets to the kitchen, each after what it needs: l1 fired for
// the cancellations, and one of its pieces taken back for the queued one.
struct TicketWrite {
    const char* name;
    std::function<void(StoredTicketsKitchen&)> before;
    std::function<KitchenFireResult(StoredTicketsKitchen&)> write;
};

// The functions receive the kitchen as an argument and keep nothing of their own, so one shared
// list can serve several tests, each with a fresh database.
const std::vector<TicketWrite>& ticketWrites() {
    static const std::vector<TicketWrite> writes = {
        {"fire", [](StoredTicketsKitchen&) {},
         [](StoredTicketsKitchen& k) {
             return runTask(k.kitchen.fire("o1", std::nullopt, "u-1"));
         }},
        {"queued cancellation",
         [](StoredTicketsKitchen& k) {
             runTask(k.kitchen.fire("o1", std::nullopt, "u-1"));
             k.queueCancellation({.id = "c1",
                                  .orderId = "o1",
                                  .itemId = "l1",
                                  .productId = "p-l1",
                                  .productName = "Dish l1",
                                  .quantity = 1});
         },
         [](StoredTicketsKitchen& k) {
             return runTask(k.kitchen.fireQueuedCancellations("o1", "u-1"));
         }},
        {"order cancellation",
         [](StoredTicketsKitchen& k) { runTask(k.kitchen.fire("o1", std::nullopt, "u-1")); },
         [](StoredTicketsKitchen& k) {
             return runTask(k.kitchen.fireOrderCancellation("o1", "u-1", "Mijoz ketdi"));
         }},
    };
    return writes;
}

TEST(StoredKitchenTickets, EveryKitchenWriteStoresExactlyTheTicketsItPublishes) {
    for (const TicketWrite& w : ticketWrites()) {
        SCOPED_TRACE(w.name);
        StoredTicketsKitchen k;
        w.before(k);
        // The preparation may have stored tickets of its own; clearing them leaves only those of
        // the write under test, so the single row found below must be its own.
        k.run([](db::Db& c) { c.execute("DELETE FROM kitchen_print_jobs"); });
        const std::size_t publishedBefore = k.jobs().size();
        // Moves the clock 90 s on, so the time in the row proves to be that of this write and not
        // that of the earlier fire.
        k.clock.set(kOrderNoon.addSeconds(90));

        EXPECT_EQ(w.write(k).jobs, 1);

        const std::vector<PrintJob> published = k.jobs();
        ASSERT_EQ(published.size(), publishedBefore + 1);
        const PrintJob& job = published.back();
        const std::vector<db::KitchenPrintJobRow> rows = k.storedTickets();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].jobId, job.id);
        // The stored text must read back to a job equal to the published one, since the next run
        // has nothing else to print from.
        EXPECT_EQ(PrintJob::fromJson(nlohmann::ordered_json::parse(rows[0].job)), job);
        EXPECT_EQ(rows[0].orderId, "o1");
        EXPECT_EQ(rows[0].orderNumber, "042");
        EXPECT_EQ(rows[0].queuedAtMicros, kOrderNoon.addSeconds(90).micros);
    }
}

// Ticket rows, line stamps and printed marks belong to one transaction, and publishing comes after
// it. If the insert fails, none of them may remain and no ticket may leave.
TEST(StoredKitchenTickets, AWriteThatCannotStoreItsTicketsChangesNothingAndSendsNothing) {
    for (const TicketWrite& w : ticketWrites()) {
        SCOPED_TRACE(w.name);
        StoredTicketsKitchen k;
        w.before(k);
        const Order before = k.stored("o1");
        const auto pendingBefore = k.pendingCancellations("o1");
        const std::size_t publishedBefore = k.jobs().size();
        const std::size_t storedBefore = k.storedTickets().size();
        // Set only now because the preparation itself fires and needs the table to accept tickets.
        k.refuseStoredTickets();

        EXPECT_ANY_THROW(w.write(k));

        EXPECT_EQ(k.jobs().size(), publishedBefore) << "a ticket went out without its record";
        EXPECT_EQ(k.storedTickets().size(), storedBefore);
        // The whole order is compared, so a changed version or status would be caught as well as a
        // changed fired amount.
        EXPECT_EQ(k.stored("o1"), before) << "lines stamped without their tickets";
        EXPECT_EQ(k.pendingCancellations("o1"), pendingBefore)
            << "cancellations marked printed without their tickets";
    }
}

// A final result, printed or failed, removes the record. A ticket interrupted by a stop has no
// final result, so its record stays for the next run.
TEST(StoredKitchenTickets, AFinishedTicketIsForgottenAndOneHandedBackByAStopIsKept) {
    struct Case {
        const char* name;
        std::optional<test::FakeTcpPrinter::Mode> printer;  // none: nothing listens
        const char* status;
    };
    for (const Case& c : {Case{"printed", test::FakeTcpPrinter::Mode::reading, "completed"},
                          Case{"failed after its attempts", std::nullopt, "failed"}}) {
        SCOPED_TRACE(c.name);
        std::optional<test::FakeTcpPrinter> printer;
        // The printer comes first because the kitchen stores its port when constructed.
        if (c.printer) printer.emplace(*c.printer);
        StoredTicketsKitchen k(printer ? std::optional<quint16>(printer->port()) : std::nullopt);
        // A 10 ms base keeps the waits between attempts short, so the failing case reaches its
        // final result quickly.
        auto printing = k.startPrinting(
            [](PrintDispatcherOptions& o) { o.backoffBase = std::chrono::milliseconds(10); });
        runTask(k.kitchen.fire("o1", std::nullopt, "u-1"));
        ASSERT_TRUE(spinUntil([&] { return !k.statuses().empty(); }));
        EXPECT_EQ(k.statuses()[0]["status"], c.status);
        // Waited for separately, since seeing the status does not prove that the row has been
        // removed yet.
        EXPECT_TRUE(spinUntil([&] { return k.storedTickets().empty(); }));
        runTask(printing->stop());
    }

    // Two printers at one address share a queue: the second ticket waits out the gap after the
    // first when the service stops.
    test::FakeTcpPrinter printer;
    StoredTicketsKitchen k(printer.port());
    PrinterGroup group = runTask(k.groups->all())[0];
    // A copy with a new id but the same address: two tickets are made, and they have to pass
    // through one queue.
    group.printers.push_back(group.printers[0]);
    group.printers[1].id = "k2";
    runTask(k.groups->save(group));
    // The 600 ms gap opens a window in which the first ticket is done and the second has not been
    // sent.
    auto printing = k.startPrinting(
        [](PrintDispatcherOptions& o) { o.jobGap = std::chrono::milliseconds(600); });
    runTask(k.kitchen.fire("o1", std::nullopt, "u-1"));
    const std::vector<PrintJob> sent = k.jobs();
    ASSERT_EQ(sent.size(), 2u);
    // One row left means the first ticket is finished and forgotten, so the stop falls into the
    // gap. Stopping earlier could leave both tickets unfinished.
    ASSERT_TRUE(spinUntil([&] { return k.storedIds().size() == 1; }));
    runTask(printing->stop());
    ASSERT_EQ(k.statuses().size(), 2u);
    // The interrupted ticket still gets a status with its own error text; that text must not be
    // taken for a final failure that deletes the record.
    EXPECT_EQ(k.statuses()[1]["error"], PrintDispatcher::kDisposedError);
    // Gives a wrongly issued removal time to reach the database before the row is checked.
    test::spinFor(50);
    EXPECT_EQ(k.storedIds(), std::vector<std::string>{sent[1].id});
}

// Age counts from the stored queue time, not from the restart. With the clock at noon + 5 s the
// ticket still prints; at noon + 121 s it is reported stale and is not sent.
TEST(StoredKitchenTickets, TheNextRunPrintsAYoungTicketAndDropsAStaleOneAsStale) {
    struct Case {
        const char* name;
        std::int64_t waitedSeconds;  // since it was first queued, when the next run starts
        bool printed;
    };
    for (const Case& c :
         {Case{"queued 5 s before", 5, true}, Case{"queued past the limit", 121, false}}) {
        SCOPED_TRACE(c.name);
        test::FakeTcpPrinter printer;
        StoredTicketsKitchen k(printer.port());
        runTask(k.kitchen.fire("o1", std::nullopt, "u-1"));  // no print service: killed first
        const std::string jobId = k.jobs().at(0).id;

        test::LogCapture log("print_dispatcher");
        // Handed over by address, so it is declared before the print service and outlives it.
        test::FixedClock later(kOrderNoon.addSeconds(c.waitedSeconds));
        auto printing = k.startPrinting([&](PrintDispatcherOptions& o) { o.clock = &later; });
        // With no service running at the time of the fire, the stored row is the only way this
        // ticket can reach the dispatcher.
        runTask(printing->resumeStoredTickets());

        ASSERT_TRUE(spinUntil([&] { return !k.statuses().empty(); }));
        const auto status = k.statuses()[0];
        EXPECT_EQ(status["jobId"], jobId);
        EXPECT_EQ(status["status"], c.printed ? "completed" : "stale");
        if (c.printed) {
            ASSERT_TRUE(spinUntil([&] { return printer.received().size() == 1; }));
        } else {
            // A dropped ticket means a dish the kitchen may not know about, so exactly one warning
            // has to name the ticket and its order.
            const auto warnings = log.messages(LogLevel::Warning, "kitchen ticket " + jobId);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("of order #042 (o1)"), std::string::npos) << warnings[0];
        }
        // Stale is a final result too: the record goes, or the same ticket would be dropped and
        // logged again at each start.
        EXPECT_TRUE(spinUntil([&] { return k.storedTickets().empty(); }));
        test::spinFor(200);
        // Counts connections and not just received data, so even an attempt to reach the printer
        // with a stale ticket would show.
        EXPECT_EQ(printer.acceptedCount(), c.printed ? 1 : 0);
        EXPECT_EQ(k.statuses().size(), 1u);
        runTask(printing->stop());
    }
}

// The same ticket can reach the service twice, from the bus and from the table, when its row is
// still there at the resume. It has to be taken once only.
TEST(StoredKitchenTickets, ATicketTakenFromTheBusBeforeTheResumeIsNotSentTwice) {
    test::FakeTcpPrinter printer;
    StoredTicketsKitchen k(printer.port());
    auto printing = k.startPrinting();
    runTask(k.kitchen.fire("o1", std::nullopt, "u-1"));
    ASSERT_EQ(k.jobs().size(), 1u);  // lets the service take it
    runTask(printing->resumeStoredTickets());
    ASSERT_TRUE(spinUntil([&] { return printer.received().size() == 1; }));
    // A second copy would follow the first after a short delay, hence the wait before counting.
    test::spinFor(200);
    EXPECT_EQ(printer.acceptedCount(), 1);
    EXPECT_TRUE(k.storedTickets().empty());
    runTask(printing->stop());
}

// Damaged rows must not block the good ticket stored before them, and they must not stay behind to
// be reported at each start.
TEST(StoredKitchenTickets, AStoredTicketThatDoesNotReadIsLoggedAndRemoved) {
    test::FakeTcpPrinter printer;
    StoredTicketsKitchen k(printer.port());
    runTask(k.kitchen.fire("o1", std::nullopt, "u-1"));
    k.run([](db::Db& c) {
        const db::KitchenPrintJobsDao dao;
        // Three ways to fail: JSON that breaks off, valid JSON that is not an object, and an
        // object whose payload is a number.
        for (const char* text : {"{\"id\":\"bad-1\",\"type\":\"kitchenTicket\"", "[1,2]",
                                 R"({"id":"bad-3","type":"kitchenTicket","payload":5})"}) {
            // The order id and number have columns of their own, so the warning can name the order
            // even though the job text is unusable.
            dao.add(c, {.jobId = "bad",
                        .orderId = "o9",
                        .orderNumber = "009",
                        .job = text,
                        .queuedAtMicros = kOrderNoon.micros});
        }
    });
    test::LogCapture log("kitchen_tickets");
    // Using the clock the ticket was queued with makes its age 0, so the good ticket cannot be
    // dropped as stale.
    auto printing = k.startPrinting([&](PrintDispatcherOptions& o) { o.clock = &k.clock; });
    runTask(printing->resumeStoredTickets());

    EXPECT_EQ(log.messages(LogLevel::Warning, "stored kitchen ticket bad of order #009 (o9) "
                                              "does not read")
                  .size(),
              3u);
    ASSERT_TRUE(spinUntil([&] { return printer.received().size() == 1; }));
    // Four rows have to go: the good one after its print and the three damaged ones, which get no
    // print result.
    EXPECT_TRUE(spinUntil([&] { return k.storedTickets().empty(); }));
    runTask(printing->stop());
}

}  // namespace
}  // namespace kelmor
