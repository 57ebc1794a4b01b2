// The real program with a real window: under Xvfb, alone and framed by a window manager, its
// window appears; closing it, from the moment it shows, asks whether to stop the server, "no"
// keeps it serving and "yes" runs the one graceful shutdown and ends the process with 0. Without
// its app library the host ends at once, naming the file.
#include "server/tests/xvfb_program.h"
#include "tests/support/event_loop.h"
#include "tests/support/server_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>
#include <optional>
#include <string>

namespace {

using kelmor::test::hasProgram;
using kelmor::test::hasXvfbRun;
using kelmor::test::healthStatus;
using kelmor::test::ServerHome;
using kelmor::test::spinUntil;
using kelmor::test::XvfbProgram;

const char* const kProgramWindowTitle = "Kelmor POS Server";
const char* const kStopQuestionTitle = "Serverni to'xtatasizmi?";

// Saves the window as "<name>.png" into $KELMOR_SCREENSHOT_DIR when `make screenshots` set it.
void photograph(XvfbProgram& program, const char* title, const char* name) {
    const QString folder = qEnvironmentVariable("KELMOR_SCREENSHOT_DIR");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    program.drive({"shot", title, folder + "/" + name + ".png"});
}

// Closes the window once and answers the question it asks: with a key ("Return", "Escape"), or
// "red" for a click on the red button; false when the question never came or stayed.
bool answerStopQuestion(XvfbProgram& program, const char* answer,
                        const char* screenshot = nullptr) {
    program.drive({"close", kProgramWindowTitle});
    if (program.drive({"wait", kStopQuestionTitle, "10000"}).first != 0) return false;
    if (screenshot) photograph(program, kStopQuestionTitle, screenshot);
    if (std::string(answer) == "red")
        program.drive({"click-red", kStopQuestionTitle});
    else
        program.drive({"key", kStopQuestionTitle, answer});
    return spinUntil(
        [&] {
            return program.drive({"wait", kStopQuestionTitle, "0"}).first != 0;
        },
        10000);
}

// The window alone on the display, and framed by a small window manager that closes it as its
// close button does.
struct Desktop {
    const char* name;
    const char* windowManager;
};

class WindowProgram : public ::testing::TestWithParam<Desktop> {};

TEST_P(WindowProgram, ClosingTheWindowAsksNoKeepsServingYesStopsWithExitZero) {
    if (!hasXvfbRun()) GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps.sh)";
    const QString windowManager = QString::fromUtf8(GetParam().windowManager);
    if (!windowManager.isEmpty() && !hasProgram(windowManager))
        GTEST_SKIP() << GetParam().windowManager << " is not installed (scripts/install-deps.sh)";
    ServerHome home;
    XvfbProgram program(home.environment(), KELMOR_SERVER_BINARY, windowManager);
    ASSERT_TRUE(program.hasDisplay()) << program.console();

    // The close is sent the moment the window shows: a close is never lost while the window
    // is still settling.
    const auto [found, waited] = program.drive({"wait", kProgramWindowTitle, "20000"});
    ASSERT_EQ(found, 0) << program.console();
    std::printf("the window appeared %s ms after the display was up\n", waited.c_str());

    // "No", twice: the question dismissed, and Enter, which gives the safe answer. The server
    // keeps serving and its window stays.
    int kept = 0;
    for (const char* key : {"Escape", "Return"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(answerStopQuestion(program, key, kept == 0 ? "program_stop_question" : nullptr))
            << program.console();
        ++kept;
        ASSERT_TRUE(
            spinUntil([&] { return program.count("the server keeps running") == kept; }, 15000))
            << program.console();
        EXPECT_TRUE(program.running());
        ASSERT_TRUE(spinUntil([&] { return healthStatus(home.restPort) == 200; }, 20000))
            << program.console();
        EXPECT_EQ(program.drive({"wait", kProgramWindowTitle, "1000"}).first, 0);
        EXPECT_EQ(program.count("shutdown complete in"), 0);
    }
    photograph(program, kProgramWindowTitle, "program_window");

    // "Yes", the red button: one graceful shutdown, then exit code 0.
    ASSERT_TRUE(answerStopQuestion(program, "red")) << program.console();
    const std::optional<int> code = program.waitForExit(30000);
    ASSERT_TRUE(code.has_value()) << program.console();
    EXPECT_EQ(*code, 0) << program.console();
    EXPECT_EQ(program.count("shutdown complete in"), 1) << program.console();
}

INSTANTIATE_TEST_SUITE_P(, WindowProgram,
                         ::testing::Values(Desktop{"Bare", nullptr}, Desktop{"Openbox", "openbox"}),
                         [](const ::testing::TestParamInfo<Desktop>& info) {
                             return std::string(info.param.name);
                         });

TEST(HostProgram, WithoutItsAppLibraryItEndsAtOnceNamingTheFile) {
    ServerHome home;
    // The program alone in a folder: the library it loads from beside itself is missing.
    const QString lonely = home.path("bin/kelmor_server");
    QDir().mkpath(home.path("bin"));
    ASSERT_TRUE(QFile::copy(KELMOR_SERVER_BINARY, lonely));
    QProcess process;
    process.setProcessEnvironment(home.environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(lonely, {});
    ASSERT_TRUE(process.waitForStarted(5000));
    ASSERT_TRUE(process.waitForFinished(20000));
    std::printf("the host ended after %lld ms\n", static_cast<long long>(timer.elapsed()));
    const std::string output = process.readAll().toStdString();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(process.exitCode(), 0);
    EXPECT_NE(output.find(home.path("bin/libkelmor_app.so").toStdString()), std::string::npos)
        << output;
    EXPECT_EQ(healthStatus(home.restPort), 0);
}

}  // namespace
