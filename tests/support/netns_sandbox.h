// Runs the current test again inside a network namespace of its own (scripts/netns-sandbox.sh),
// for tests that change interfaces or announce services: whatever they do stays off the
// machine's network. Outside, the test reruns itself there and reports the inner result; inside,
// it does the real work.
#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <string>

namespace kelmor::test {

inline bool insideNetnsSandbox() {
    return qEnvironmentVariableIsSet("KELMOR_NETNS_SANDBOX_INSIDE");
}

struct SandboxRun {
    bool passed = false;
    std::optional<std::string> skipped;  // why it did not run
    std::string output;
};

// Reruns the running test in the sandbox (with --avahi: a bus and an Avahi daemon of its own).
inline SandboxRun rerunInNetnsSandbox(bool withAvahi, int timeoutMs = 120000) {
    SandboxRun run;
    const QString sourceDir = qEnvironmentVariable("KELMOR_TEST_SOURCE_DIR");
    if (sourceDir.isEmpty()) {
        run.skipped = "KELMOR_TEST_SOURCE_DIR is not set (run the test through ctest)";
        return run;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QStringList args;
    if (withAvahi) args << "--avahi";
    args << "--" << QCoreApplication::applicationFilePath()
         << QString("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("bash", QStringList{sourceDir + "/scripts/netns-sandbox.sh"} + args);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        run.output = "the sandboxed run did not end in time:\n" + process.readAll().toStdString();
        return run;
    }
    run.output = process.readAll().toStdString();
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 77) {
        const auto at = run.output.find("SKIP: ");
        run.skipped = at == std::string::npos
                          ? run.output
                          : run.output.substr(at + 6, run.output.find('\n', at) - at - 6);
        return run;
    }
    const auto inner = run.output.find("[  SKIPPED ]");
    if (process.exitCode() == 0 && inner != std::string::npos) {
        run.skipped = "skipped inside the sandbox:\n" + run.output;
        return run;
    }
    run.passed = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 &&
                 run.output.find("[  PASSED  ] 1 test") != std::string::npos;
    return run;
}

// The first lines of a test that must run in the sandbox: outside it, reruns the test there and
// returns with its result.
#define KELMOR_RUN_IN_NETNS_SANDBOX(withAvahi)                                                     \
    if (!::kelmor::test::insideNetnsSandbox()) {                                                   \
        const auto run = ::kelmor::test::rerunInNetnsSandbox(withAvahi);                           \
        if (run.skipped) GTEST_SKIP() << *run.skipped;                                             \
        EXPECT_TRUE(run.passed) << run.output;                                                     \
        return;                                                                                    \
    }

}  // namespace kelmor::test
