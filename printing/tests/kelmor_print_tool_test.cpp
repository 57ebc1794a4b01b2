// The kelmor-print tool run as a process: a rendered ticket or receipt matches the checked-in
// bytes, and sent to a network printer on loopback it arrives byte for byte.
#include "printing/tests/golden_files.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/temp_dir.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <string>

namespace kelmor {
namespace {

// An exitCode of -1 stands for a tool that crashed, so a comparison with 0, 1 or 2 then fails
// instead of passing by chance.
struct ToolRun {
    int exitCode = -1;
    std::string errors;
};

// Runs the tool while the event loop keeps serving the loopback printer.
ToolRun runTool(const QStringList& arguments) {
    // The checks in this helper are EXPECT and not ASSERT, because a fatal assertion returns
    // without a value and does not compile in a function that returns a ToolRun.
    QProcess process;
    process.start(QStringLiteral(KELMOR_PRINT_TOOL), arguments);
    EXPECT_TRUE(process.waitForStarted(5000));
    // A blocking wait for the process would stop this thread's event loop and with it the loopback
    // printer that the send command talks to. The limit is 20 seconds.
    EXPECT_TRUE(test::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 20000));
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardError().toStdString()};
}

QString source(const std::string& relative) {
    return QString::fromStdString(test::sourcePath(relative));
}

TEST(KelmorPrintTool, RendersADocumentAndSendsItToANetworkPrinter) {
    struct Case {
        const char* job;
        const char* paperMm;
        const char* golden;
    };
    // The paper width picks the layout: 80 mm is compared with the 48-column bytes, 58 mm with the
    // 32-column ones.
    for (const Case& c : {Case{"kitchen_fire", "80", "kitchen_fire.escpos48.hex"},
                          Case{"receipt_sale", "58", "receipt_sale.escpos32.hex"}}) {
        SCOPED_TRACE(c.job);
        // Each case gets its own directory, so a document.bin left by the first case cannot pass
        // for the output of the second.
        test::TempDir dir;
        const QString out = dir.qpath() + "/document.bin";
        const ToolRun rendered = runTool(
            {"render", "--job", source(std::string("printing/tests/golden/") + c.job + ".json"),
             "--encoding", "cp866", "--paper-mm", c.paperMm, "--out", out});
        ASSERT_EQ(rendered.exitCode, 0) << rendered.errors;
        QFile file(out);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The golden file holds hex text. It is decoded once for the comparison with the wire
        // bytes, and both sides are turned back into hex below so that a mismatch is readable.
        const QByteArray golden = test::fromGoldenHex(
            test::readSource(std::string("printing/tests/golden/") + c.golden).toStdString());
        EXPECT_EQ(test::toGoldenHex(bytes), test::toGoldenHex(golden));

        test::FakeTcpPrinter printer;
        const ToolRun sent =
            runTool({"send", "--tcp", "127.0.0.1:" + QString::number(printer.port()), out});
        ASSERT_EQ(sent.exitCode, 0) << sent.errors;
        // The tool's exit does not prove that the printer has taken in the document yet, so the
        // test waits for it before it reads element 0.
        ASSERT_TRUE(test::spinUntil([&] { return printer.received().size() == 1; }));
        EXPECT_EQ(printer.received()[0], golden);
    }
}

TEST(KelmorPrintTool, RendersPlainTextForAPrinterWithoutDevice) {
    test::TempDir dir;
    const QString out = dir.qpath() + "/fire.txt";
    const ToolRun rendered =
        runTool({"render", "--plain", "--job", source("printing/tests/golden/kitchen_legacy.json"),
                 "--out", out});
    ASSERT_EQ(rendered.exitCode, 0) << rendered.errors;
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), test::readSource("printing/tests/golden/kitchen_legacy.plain32.txt"));
}

TEST(KelmorPrintTool, AReceiptWithATotalThatIsNoNumberIsNotWritten) {
    test::TempDir dir;
    QFile job(dir.qpath() + "/receipt.json");
    ASSERT_TRUE(job.open(QIODevice::WriteOnly));
    // The total is valid JSON but text, so the job parses and fails only on the type of this
    // field.
    job.write(R"({"id":"j","type":"receipt","payload":{"total":"abc"}})");
    job.close();
    const ToolRun failed =
        runTool({"render", "--job", job.fileName(), "--out", dir.qpath() + "/receipt.bin"});
    EXPECT_EQ(failed.exitCode, 1);
    // The whole error output is compared, line end included, so a second message or a usage text
    // would fail here.
    EXPECT_EQ(failed.errors, "kelmor-print: \"total\" must be a number, got string\n");
    EXPECT_FALSE(QFile::exists(dir.qpath() + "/receipt.bin"));
}

TEST(KelmorPrintTool, FailuresSayWhatWentWrong) {
    test::TempDir dir;
    QFile job(dir.qpath() + "/job.json");
    ASSERT_TRUE(job.open(QIODevice::WriteOnly));
    job.write(R"({"id":"j","type":"report","payload":{"lines":"x"}})");
    job.close();
    // Listening on port 0 lets the system choose a free port. Once the server is closed nobody
    // listens there, so the connection attempt in the last case fails. The number has to be read
    // before close, after which serverPort returns 0.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = closed.serverPort();
    closed.close();

    // Exit code 2 goes with a wrong command line, such as a missing option or port 70000. Exit
    // code 1 goes with a well-formed command whose work fails: a file that cannot be read, a
    // payload of the wrong type, a refused connection.
    struct Case {
        QStringList arguments;
        int exitCode;
        const char* error;
    };
    for (const Case& c : {
             Case{{}, 2, "kelmor-print: no command\nusage:"},
             Case{{"print"}, 2, "kelmor-print: unknown command print"},
             Case{{"render", "--job", job.fileName()}, 2, "kelmor-print: missing --out"},
             Case{{"render", "--job", job.fileName(), "--out", dir.qpath() + "/o", "--paper-mm",
                   "wide"},
                  2,
                  "kelmor-print: --paper-mm needs a whole number"},
             Case{{"render", "--job", job.fileName(), "--out", dir.qpath() + "/o"},
                  1,
                  "kelmor-print: \"lines\" must be a list"},
             Case{{"render", "--job", dir.qpath() + "/none.json", "--out", dir.qpath() + "/o"},
                  1,
                  "kelmor-print: cannot read "},
             Case{{"send", "--tcp", "printer", job.fileName()},
                  2,
                  "kelmor-print: --tcp needs HOST:PORT"},
             Case{{"send", "--tcp", "127.0.0.1:70000", job.fileName()},
                  2,
                  "kelmor-print: --tcp port must be 1..65535"},
             Case{{"send", "--tcp", "127.0.0.1:" + QString::number(closedPort), job.fileName()},
                  1,
                  "kelmor-print: PrintTransportException(transient=true): TCP send to 127.0.0.1:"},
         }) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        // Just the start is compared, since the rest can hold a temporary path, the chosen port or
        // the usage text.
        EXPECT_TRUE(run.errors.starts_with(c.error)) << run.errors;
    }
}

}  // namespace
}  // namespace kelmor
