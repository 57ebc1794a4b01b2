/*
 * Exercises the test print from the ticket's text up to a whole group run. The ticket is first
 * built on its own and compared line by line; then single printers and groups are tested through
 * the service, whose transport factory, renderer factory and clock can be passed in. Depending on
 * the test, the transport keeps what it was sent, talks to a fake printer on loopback, or follows
 * a script of outcomes. Group results arrive one at a time through a callback tied to a listener
 * object, and the last test depends on that tie.
 */
#include "printing/src/printer_test/printer_test_service.h"

#include "printing/src/transport/noop_print_transport.h"
#include "printing/tests/scripted_transport.h"
#include "printing/tests/transport_test_support.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/local_time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QObject>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::FakeTcpPrinter;
using test::ScriptedTransport;

// The id is copied, not moved, because the name is built from it in the next initializer. Role and
// station stay at their defaults, as these tests don't depend on them.
PrinterConfig testedPrinter(std::string id, PrinterTransportConfig transport,
                            std::int64_t paperWidthMm = 80) {
    return PrinterConfig{.id = id,
                         .name = "Printer " + id,
                         .transport = std::move(transport),
                         .encoding = "cp866",
                         .paperWidthMm = paperWidthMm};
}
PrinterTransportConfig tcp(quint16 port) {
    return {TcpPrinterTransport{.host = "127.0.0.1", .port = port}};
}

std::vector<std::string> linesOf(const PrintJob& ticket) {
    return ticket.payload->at("lines").get<std::vector<std::string>>();
}

// Every result of a group test, in order.
std::vector<PrinterTestResult> testGroup(const PrinterTestService& service,
                                         const PrinterGroup& group) {
    std::vector<PrinterTestResult> results;
    // The callback holds `results` by reference, so the task has to finish before this function
    // returns. With a null listener no object's lifetime limits the delivery.
    test::runTask(
        service.testGroup(group, nullptr,
                          [&results](const PrinterTestResult& r) { results.push_back(r); }),
        30000);
    return results;
}

TEST(PrinterTestService, TicketNamesGroupPrinterConnectionPaperAndTime) {
    // The 42 seconds are there to be dropped: the ticket prints the time as 09:05.
    const DateTime at = test::localAt(2025, 3, 3, 9, 5, 42);
    // One digit per column, so a reader can see on paper where a line is cut. It is 48 columns
    // long; the 58 mm case expects 32.
    const std::string ruler48 = "123456789012345678901234567890123456789012345678";
    struct Case {
        PrinterConfig printer;
        std::string group;
        std::vector<std::string> lines;
    };
    // The three cases cover a connection of each kind: no device, host with port, and queue name.
    // They also set the paper limit: 58 mm gets the 32-column ruler, while 59 mm already gets 48
    // like 80 mm. A group name that is empty or just spaces drops the "Guruh" line instead of
    // printing it blank.
    const Case cases[] = {
        {testedPrinter("a", {NoopPrinterTransport{}}, 58),
         "Bar",
         {"Guruh: Bar", "Printer: Printer a", "Ulanish: Test", "Qog'oz: 58mm - cp866",
          "Sana: 2025.03.03 09:05", "", "12345678901234567890123456789012", "",
          "Agar bu chekni to'liq o'qiy olsangiz,", "printer to'g'ri ishlayapti."}},
        {testedPrinter("b", {TcpPrinterTransport{.host = "10.0.0.7", .port = 9101}}),
         "  ",
         {"Printer: Printer b", "Ulanish: TCP 10.0.0.7:9101", "Qog'oz: 80mm - cp866",
          "Sana: 2025.03.03 09:05", "", ruler48, "", "Agar bu chekni to'liq o'qiy olsangiz,",
          "printer to'g'ri ishlayapti."}},
        {testedPrinter("c", {SystemPrinterTransport{.queue = "Kitchen_1"}}, 59),
         "",
         {"Printer: Printer c", "Ulanish: Kitchen_1", "Qog'oz: 59mm - cp866",
          "Sana: 2025.03.03 09:05", "", ruler48, "", "Agar bu chekni to'liq o'qiy olsangiz,",
          "printer to'g'ri ishlayapti."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printer.id);
        const PrintJob ticket = PrinterTestService::testTicket(c.printer, c.group, at);
        EXPECT_EQ(ticket.id, "test-" + c.printer.id);
        EXPECT_EQ(ticket.type, PrintJobType::report);
        EXPECT_EQ(ticket.payload->at("title"), "TEST PRINT");
        EXPECT_EQ(linesOf(ticket), c.lines);
        // A test ticket must name no printer or station to be routed to, and must not open the
        // cash drawer.
        EXPECT_FALSE(ticket.targetPrinterId || ticket.targetStationId || ticket.requestedBy ||
                     ticket.openCashDrawer);
    }
}

TEST(PrinterTestService, NoopPrinterIsOkAndGetsTheTicket) {
    auto kept = std::make_shared<NoopPrintTransport>();
    const test::FixedClock clock(test::localAt(2025, 3, 3, 9, 5));
    // The factory hands out the same transport that the test holds, so what was sent can still be
    // read after the service is done with it.
    const PrinterTestService service([kept](const PrinterConfig&) { return kept; },
                                     defaultPrintRendererFactory, clock);
    const PrinterConfig p = testedPrinter("n", {NoopPrinterTransport{}});
    const PrinterTestResult result = test::runTask(service.testPrinter(p, "Bar"));
    EXPECT_EQ(result, (PrinterTestResult{.printer = p, .ok = true, .error = std::nullopt}));
    ASSERT_EQ(kept->sent().size(), 1u);
    // These are the rendered bytes, not the job. ASCII letters have the same codes in cp866, so
    // plain text can be searched for directly.
    EXPECT_TRUE(kept->sent()[0].contains("Ulanish: Test\n"));
    EXPECT_TRUE(kept->sent()[0].contains("Sana: 2025.03.03 09:05\n"));
}

// Three real printers on loopback, the middle one gone: each gets its own result in group
// order, and the rulers match the paper.
TEST(PrinterTestService, GroupTestGoesOnAfterAPrinterThatIsNotThere) {
    FakeTcpPrinter narrow;
    FakeTcpPrinter wide;
    // Nothing listens on this port, so the connection is refused, and the port number is needed
    // again for the expected error text.
    const quint16 closed = test::closedPort();
    const PrinterGroup group{.id = "g",
                             .name = "Kassa",
                             .kind = PrinterGroupKind::receipt,
                             .printers = {testedPrinter("58", tcp(narrow.port()), 58),
                                          testedPrinter("gone", tcp(closed)),
                                          testedPrinter("80", tcp(wide.port()), 80)}};
    const PrinterTestService service;
    const std::vector<PrinterTestResult> results = testGroup(service, group);

    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], (PrinterTestResult{.printer = group.printers[0], .ok = true}));
    EXPECT_EQ(results[1].printer, group.printers[1]);
    EXPECT_FALSE(results[1].ok);
    EXPECT_EQ(results[1].error,
              "TCP send to 127.0.0.1:" + std::to_string(closed) + " failed: Connection refused");
    EXPECT_EQ(results[2], (PrinterTestResult{.printer = group.printers[2], .ok = true}));

    // A send can be reported as done before the fake printer has read the bytes, so the event loop
    // runs until the ticket has come in. Asserting here also keeps `received()[0]` in range.
    ASSERT_TRUE(test::spinUntil([&] { return narrow.received().size() == 1; }));
    ASSERT_TRUE(test::spinUntil([&] { return wide.received().size() == 1; }));
    const QByteArray ruler32 = "12345678901234567890123456789012";
    const QByteArray ruler48 = "123456789012345678901234567890123456789012345678";
    EXPECT_TRUE(narrow.received()[0].contains("Guruh: Kassa\n"));
    EXPECT_TRUE(narrow.received()[0].contains(ruler32 + "\n"));
    // Column 33 of the long ruler is a 3, so this text would appear only if the narrow printer had
    // been given more than 32 columns.
    EXPECT_FALSE(narrow.received()[0].contains(ruler32 + "3"));
    EXPECT_TRUE(wide.received()[0].contains(ruler48 + "\n"));
    EXPECT_TRUE(wide.received()[0].contains(
        "Ulanish: TCP 127.0.0.1:" + QByteArray::number(wide.port()) + "\n"));
}

TEST(PrinterTestService, AnyFailureIsAResultAndTheTransportIsReleased) {
    struct Case {
        ScriptedTransport::Step step;
        bool rendererFails;
        std::optional<std::string> error;
    };
    // The failures come from two places: the transport, for good or for the moment, and the
    // renderer before anything is sent. A failure marked transient also ends as a result with its
    // message.
    const Case cases[] = {
        {ScriptedTransport::Step::ok, false, std::nullopt},
        {ScriptedTransport::Step::final, false, "printer broken"},
        {ScriptedTransport::Step::transient, false, "printer busy"},
        {ScriptedTransport::Step::ok, true, "\"lines\" is not drawn on this paper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.value_or("ok"));
        auto transport = std::make_shared<ScriptedTransport>(std::deque{c.step});
        // Throws an ordinary exception, to show that its text reaches the result and that nothing
        // escapes from the test print.
        struct FailingRenderer : PrintRenderer {
            QByteArray render(const PrintJob&, const ReceiptTemplate*) const override {
                throw std::runtime_error("\"lines\" is not drawn on this paper");
            }
        };
        const PrintRendererFactory renderers = [&c](const PrinterConfig& p) {
            return c.rendererFails ? std::make_shared<const FailingRenderer>()
                                   : defaultPrintRendererFactory(p);
        };
        const PrinterTestService service([transport](const PrinterConfig&) { return transport; },
                                         renderers);
        const PrinterTestResult result =
            test::runTask(service.testPrinter(testedPrinter("p", tcp(9100)), "G"));
        EXPECT_EQ(result.ok, !c.error);
        EXPECT_EQ(result.error, c.error);
        // Exactly once in every row, including the one where rendering throws: the transport has
        // to be released even if nothing was sent through it.
        EXPECT_EQ(transport->disposals, 1);
        EXPECT_EQ(transport->sent.size(), c.error ? 0u : 1u);
    }
}

TEST(PrinterTestService, EmptyGroupGivesNoResults) {
    EXPECT_TRUE(testGroup(PrinterTestService(), PrinterGroup{.id = "g", .name = "G"}).empty());
}

// The dialog closes while the first printer prints: that one finishes, no other starts and
// nothing reaches the closed dialog.
TEST(PrinterTestService, ClosedListenerStopsAfterThePrinterInProgress) {
    // Keeps each transport the factory makes, so its size tells how many printers the run has got
    // to.
    std::vector<std::shared_ptr<ScriptedTransport>> made;
    const PrinterTestService service([&made](const PrinterConfig&) {
        made.push_back(
            std::make_shared<ScriptedTransport>(std::deque{ScriptedTransport::Step::hold}));
        return made.back();
    });
    const PrinterGroup group{
        .id = "g",
        .name = "G",
        .printers = {testedPrinter("1", tcp(9100)), testedPrinter("2", tcp(9101))}};
    auto dialog = std::make_unique<QObject>();
    std::vector<PrinterTestResult> results;
    bool done = false;
    const auto collect = [&results](const PrinterTestResult& r) { results.push_back(r); };
    // The coroutine uses the captures stored in this lambda, so `run` must stay alive until the
    // task ends. `done` is set after the await, which makes it the sign that the whole group run
    // is over.
    auto run = [&]() -> QCoro::Task<void> {
        co_await service.testGroup(group, dialog.get(), collect);
        done = true;
    };
    auto running = run();
    // The dialog may go only once the first send is under way. Closing it earlier would test a run
    // that never got as far as a printer.
    ASSERT_TRUE(test::spinUntil([&] { return made.size() == 1 && !made[0]->sendStarts.empty(); }));
    // The order matters: the listener is destroyed while the send is still held, so the first
    // result becomes due when nobody is left to receive it.
    dialog.reset();
    made[0]->released = true;
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    EXPECT_EQ(made.size(), 1u);
    // The ticket in progress is sent in full and its transport released, although its result is
    // not delivered.
    EXPECT_EQ(made[0]->sent.size(), 1u);
    EXPECT_EQ(made[0]->disposals, 1);
    EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace kelmor
