// The thread contracts run in the test builds: a call from the wrong thread ends the run with
// the contract it broke, where before such a call passed without a word.
#include "core/utils/thread_checks.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelmor {
namespace {

template <class F> void onAnotherThread(F call) {
    std::thread other(call);
    other.join();
}

TEST(ThreadChecksDeathTest, AnEventLoopContractBrokenOnAWorkerEndsTheRun) {
    if (!threadChecksEnabled()) GTEST_SKIP() << "built without KELMOR_THREAD_CHECKS";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(onAnotherThread([] { assertOnEventLoop(); }),
                 "thread contract broken: assertOnEventLoop: called off the event loop's thread");
    EXPECT_DEATH(assertOnWorker(),
                 "thread contract broken: assertOnWorker: called on the event loop's thread");
}

TEST(ThreadChecks, TheRightThreadsPass) {
    assertOnEventLoop();
    onAnotherThread([] { assertOnWorker(); });
    requireThread(true, "here", "nothing");
    EXPECT_TRUE(onEventLoopThread());
    bool elsewhere = true;
    onAnotherThread([&] { elsewhere = onEventLoopThread(); });
    EXPECT_FALSE(elsewhere);
}

// Where the checks are off (the running program), an always-checked contract still refuses.
TEST(ThreadChecksDeathTest, AnAlwaysCheckedContractRefusesEverywhere) {
    if (threadChecksEnabled()) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(requireThread(false, "Db", "one thread"), "thread contract broken: Db: one");
    } else {
        EXPECT_THROW(requireThread(false, "Db", "one thread"), ThreadContractViolation);
    }
}

}  // namespace
}  // namespace kelmor
