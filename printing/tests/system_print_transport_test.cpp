/*
 * Sends documents through SystemPrintTransport to a shell script that takes the place of the
 * system's lp, so launching, arguments, environment, standard input, exit status and time limit
 * are exercised with a real process. FakeLp writes the script, its path goes to the transport,
 * sendError runs the send and hands back the error if there was one, and the test then reads what
 * the script recorded. The split to preserve is between transient and final errors: a command that
 * ran and failed, or hung, is transient, while an unusable queue name or a command that cannot be
 * started is final.
 */
#include "printing/src/transport/print_transport_factory.h"
#include "printing/src/transport/system_print_transport.h"
#include "printing/tests/transport_test_support.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>

#include <optional>
#include <string>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using test::sendError;

// A stand-in for `lp` in a temporary folder: it records its arguments, its environment and
// its standard input beside itself, then does what the test asks.
class FakeLp {
public:
    // The recording lines come before the behaviour, so a script that then fails, kills itself or
    // hangs has still left its files. The cat reads until end of input, so the behaviour starts
    // only once the transport has closed its end of the pipe. The folder is taken from $0, which
    // makes the result independent of the working directory.
    explicit FakeLp(const std::string& behaviour) {
        const std::string script = "#!/bin/sh\n"
                                   "dir=$(dirname \"$0\")\n"
                                   "printf '%s\\n' \"$@\" > \"$dir/argv\"\n"
                                   "env > \"$dir/env\"\n"
                                   "cat > \"$dir/stdin\"\n" +
                                   behaviour + "\n";
        QFile file(program());
        file.open(QIODevice::WriteOnly);
        file.write(script.data(), static_cast<qint64>(script.size()));
        // Closing writes out the buffered script, and it has to come before the launch because
        // Linux refuses to execute a file that is still open for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString program() const { return dir_.qpath() + "/lp"; }
    // A file that was not written reads as empty, so a script that did not run shows up as a
    // failed comparison.
    QByteArray recorded(const char* name) const {
        QFile file(dir_.qpath() + "/" + name);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return file.readAll();
    }
    // argv is the first file the script creates, so its existence tells whether the process ran at
    // all.
    bool started() const { return QFile::exists(dir_.qpath() + "/argv"); }

private:
    test::TempDir dir_;
};

QByteArray binaryDocument() {
    // The explicit length is needed because of the zero byte, at which a plain C string would end.
    QByteArray bytes("\x1B@\x00\xFF", 4);
    bytes += QByteArray(200 * 1024, '\x1D');  // more than a pipe holds at once
    return bytes;
}

TEST(SystemPrintTransport, HandsTheBytesToLpInRawModeWithoutTheServerEnvironment) {
    // Set in the test's own process before the launch, so a child that inherited the environment
    // would show it in its record.
    qputenv("KELMOR_TEST_SECRET", "must-not-leak");
    FakeLp lp("exit 0");
    // The padding around the queue name has to be gone by the time lp gets it as an argument.
    SystemPrintTransport transport("  Q1 ", 15000ms, lp.program());
    const QByteArray document = binaryDocument();
    EXPECT_FALSE(sendError(transport, document).has_value());
    // The script prints one argument per line, so this also proves that there are exactly four and
    // that the queue name is an argument of its own.
    EXPECT_EQ(lp.recorded("argv"), QByteArray("-o\nraw\n-d\nQ1\n"));
    EXPECT_EQ(lp.recorded("stdin"), document);
    const QByteArray env = lp.recorded("env");
    EXPECT_TRUE(env.contains("PATH=/usr/bin:/bin\n")) << env.toStdString();
    EXPECT_FALSE(env.contains("KELMOR_TEST_SECRET")) << env.toStdString();
    EXPECT_FALSE(env.contains("HOME=")) << env.toStdString();
    // Later tests in the same process would otherwise still see the variable.
    qunsetenv("KELMOR_TEST_SECRET");
}

TEST(SystemPrintTransport, FailedExitReportsTheOutputTransient) {
    struct Case {
        const char* behaviour;
        const char* message;
    };
    // The trimmed error output is reported when there is any, and standard output is then ignored:
    // "boom", not "ignored". Without error output the standard output is used, and with neither
    // the message ends right after the colon. The last row checks that non-ASCII text comes
    // through unchanged.
    const Case cases[] = {
        {"echo ' boom ' >&2; echo ignored; exit 1", "\"Q1\" printerga chop xato (exit 1): boom"},
        {"echo '  out only  '; exit 2", "\"Q1\" printerga chop xato (exit 2): out only"},
        {"exit 3", "\"Q1\" printerga chop xato (exit 3): "},
        {"echo 'xato: navbat yo‘q' >&2; exit 1",
         "\"Q1\" printerga chop xato (exit 1): xato: navbat yo‘q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        FakeLp lp(c.behaviour);
        SystemPrintTransport transport("Q1", 15000ms, lp.program());
        const auto error = sendError(transport, "doc");
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->transient());
        EXPECT_EQ(error->message(), c.message);
    }
}

// Killed by a signal, the process has no exit code to trust; it must not pass as printed.
TEST(SystemPrintTransport, CommandEndedBySignalIsNoSuccess) {
    // $$ is the script's own process id, and signal 9 cannot be caught, so the script ends without
    // an exit status.
    FakeLp lp("kill -9 $$");
    SystemPrintTransport transport("Q1", 15000ms, lp.program());
    const auto error = sendError(transport, "doc");
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->transient());
    // rfind with position 0 tests for a prefix. The number after it is left open, as it means
    // nothing for a killed process.
    EXPECT_EQ(error->message().rfind("\"Q1\" printerga chop xato (exit ", 0), 0u)
        << error->message();
}

TEST(SystemPrintTransport, UnusableQueueNamesFailForGoodBeforeAnyProcess) {
    struct Case {
        std::string queue;
        const char* message;
    };
    const char* const refused =
        "Queue nomi noto'g'ri: \"-\" bilan boshlanmasligi va boshqaruv belgilari bo'lmasligi kerak";
    // The name is trimmed before it is judged, so "  -h printserver" is refused for its dash and a
    // name of blanks counts as empty. Control characters are refused anywhere in the name,
    // including U+0085, which is two bytes in UTF-8 and so has to be recognised as a code point.
    const Case cases[] = {
        {"", "Queue nomi bo'sh"}, {"   \t ", "Queue nomi bo'sh"},
        {"-x", refused},          {"  -h printserver", refused},
        {"Q1\nQ2", refused},      {std::string("Q\x01"), refused},
        {"Q\u0085X", refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queue);
        FakeLp lp("exit 0");
        SystemPrintTransport transport(c.queue, 15000ms, lp.program());
        const auto error = sendError(transport, "doc");
        ASSERT_TRUE(error.has_value());
        EXPECT_FALSE(error->transient());
        EXPECT_EQ(error->message(), c.message);
        // The script would have exited with 0, so this shows that the refusal comes from the check
        // and not from lp.
        EXPECT_FALSE(lp.started());
        EXPECT_EQ(systemQueueNameError(c.queue), std::optional<std::string>(c.message));
    }
    // A dash or a space inside the name is fine, and so is outer padding.
    for (const char* fine : {"Q1", "Kassa_printer", "HP-LaserJet", " Oshxona 2 "}) {
        SCOPED_TRACE(fine);
        EXPECT_EQ(systemQueueNameError(fine), std::nullopt);
    }
}

TEST(SystemPrintTransport, MissingOrUnrunnableCommandFailsForGood) {
    test::TempDir dir;
    // Written without an execute permission, so the file exists but cannot be started. The loop
    // below pairs it with a path that does not exist, and both must give the same final error.
    const QString notExecutable = dir.qpath() + "/lp";
    QFile file(notExecutable);
    file.open(QIODevice::WriteOnly);
    file.write("#!/bin/sh\nexit 0\n");
    file.close();
    for (const QString& program : {dir.qpath() + "/missing/lp", notExecutable}) {
        SCOPED_TRACE(program.toStdString());
        SystemPrintTransport transport("Q1", 15000ms, program);
        const auto error = sendError(transport, "doc");
        ASSERT_TRUE(error.has_value());
        EXPECT_FALSE(error->transient());
        EXPECT_EQ(error->message().rfind("Chop komandasi topilmadi: ", 0), 0u) << error->message();
    }
}

TEST(SystemPrintTransport, CommandThatHangsIsKilledAtTheTimeLimit) {
    // exec replaces the shell with sleep, so the kill hits the sleeping process itself. A child of
    // the shell would outlive it and could keep the output pipes open.
    FakeLp lp("exec sleep 30");
    SystemPrintTransport transport("Q1", 300ms, lp.program());
    const auto error = sendError(transport, "doc");
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->transient());
    EXPECT_EQ(error->message(), "Chop komandasi vaqtidan oshib ketdi");
}

TEST(SystemPrintTransport, FactoryUsesTheSystemLpWithTheQueue) {
    PrinterConfig config;
    config.transport.settings = SystemPrinterTransport{.queue = "Kassa"};
    const auto transport = defaultPrintTransportFactory(config);
    // Gives null if the factory built another kind of transport. The pointer is borrowed from the
    // owner above and must not outlive it.
    const auto* system = dynamic_cast<const SystemPrintTransport*>(transport.get());
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->queue(), "Kassa");
}

}  // namespace
}  // namespace kelmor
