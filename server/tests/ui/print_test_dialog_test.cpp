// The test print of a group: each printer's row as its result arrives, in the group's order,
// and the close button held back until the last printer answered.
#include "server/ui/print_test_dialog.h"

#include "server/tests/ui/routing_screens_fixture.h"
#include "tests/support/fake_tcp_printer.h"

#include <QCoroSignal>
#include <QPushButton>
#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>

namespace kelmor::ui {
namespace {

using test::spinUntil;

// Runs the dialog through the tester handed to it, once with the one built over a database and a
// fake TCP printer, once with a coroutine that a timer holds half way. The tester reports results
// by callback while the event loop turns, so the tests wait in spinUntil for a state and then read
// row texts and the close button. Rows are looked up by printer id, so the two printers of a group
// carry different ids.
PrinterConfig testDialogPrinter(const std::string& id, const std::string& name, quint16 port) {
    return PrinterConfig{.id = id,
                         .name = name,
                         .role = PrinterRole::kitchen,
                         .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = port}}};
}

// Listening on port 0 lets the system pick a free port, and closing the server leaves it without a
// listener, so a connection there is refused. The port is read before close(), as serverPort()
// gives 0 once the server has stopped listening.
quint16 testDialogClosedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

TEST(PrintTestDialog, ALoopbackPrinterWorksAndAClosedPortFails) {
    test::RoutingScreensFixture fixture;
    test::FakeTcpPrinter printer;
    const PrinterGroup group{.id = "g1",
                             .name = "Oshxona",
                             .kind = PrinterGroupKind::items,
                             .printers = {testDialogPrinter("a", "TCP 127.0.0.1", printer.port()),
                                          testDialogPrinter("b", "Yopiq", testDialogClosedPort())}};
    const PrinterGroupsSources sources =
        printerGroupsSourcesOver(fixture.database, fixture.texts, {});
    PrintTestDialog dialog(group, sources.testGroup, test::uzbekTexts());
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Test chop — Oshxona");
    bool closableEarly = false;
    ASSERT_TRUE(spinUntil(
        [&] {
            // This runs at each poll, so a button seen enabled before row "b" has its error is
            // remembered even if it is disabled again later.
            if (!dialog.rowText("b").startsWith("Xato") && dialog.closeButton()->isEnabled())
                closableEarly = true;
            return dialog.allAnswered();
        },
        20000));
    EXPECT_FALSE(closableEarly);
    EXPECT_TRUE(dialog.closeButton()->isEnabled());
    EXPECT_EQ(dialog.rowText("a"), "Ishladi");
    EXPECT_TRUE(dialog.rowText("b").startsWith("Xato: ")) << dialog.rowText("b").toStdString();
    EXPECT_GT(dialog.rowText("b").size(), QString("Xato: ").size());
    // The dialog can have its answer before the fake printer has read the bytes, so received() is
    // waited for before its first entry is used.
    ASSERT_TRUE(spinUntil([&] { return !printer.received().empty(); }));
    EXPECT_TRUE(printer.received()[0].contains("TEST PRINT"));
}

TEST(PrintTestDialog, CloseStaysDisabledWhileAPrinterIsStillSending) {
    QTimer gate;
    gate.setSingleShot(true);
    GroupTester tester = [&gate](PrinterGroup group, const QObject*,
                                 PrinterTestService::ResultCallback onResult) -> QCoro::Task<void> {
        onResult(PrinterTestResult{.printer = group.printers[0], .ok = true});
        auto opened = qCoro(&gate, &QTimer::timeout);
        // The coroutine stops here with one answer of two delivered, which is the state the checks
        // before gate.start() look at.
        co_await std::move(opened);
        onResult(
            PrinterTestResult{.printer = group.printers[1], .ok = false, .error = "  refused  "});
    };
    const PrinterGroup group{.id = "g1",
                             .name = "Bar",
                             .printers = {testDialogPrinter("a", "Birinchi", 9100),
                                          testDialogPrinter("b", "Ikkinchi", 9101)}};
    PrintTestDialog dialog(group, tester, test::uzbekTexts());
    dialog.show();
    ASSERT_TRUE(spinUntil([&] { return dialog.rowText("a") == "Ishladi"; }));
    EXPECT_EQ(dialog.rowText("b"), "Yuborilmoqda...");
    EXPECT_FALSE(dialog.closeButton()->isEnabled());
    // A zero timeout fires from the event loop, not inside start(), so the second result arrives
    // during the spinUntil below. Its error "  refused  " must show up trimmed, as "Xato:
    // refused".
    gate.start(0);
    ASSERT_TRUE(spinUntil([&] { return dialog.allAnswered(); }));
    EXPECT_EQ(dialog.rowText("b"), "Xato: refused");
    EXPECT_TRUE(dialog.closeButton()->isEnabled());
}

}  // namespace
}  // namespace kelmor::ui
