/*
 * Drives the scheduler through whole checks and compares the states it publishes. Some tests use
 * the real release check over a fake cloud, others a check that answers at once, and those about
 * overlap or lifetime use ControlledCheck, which stays suspended until the test sets an answer or
 * a failure. Recorder collects the published states from the moment it is built, so where it is
 * created decides what a test can see. runTask waits for one tick, while spinUntil lets the event
 * loop run until a condition holds.
 */
#include "updater/updater_scheduler.h"

#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/log_capture.h"
#include "updater/release_api.h"
#include "updater/release_check.h"

#include <QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace kelmor {
namespace {

using test::FakeAnswer;
using test::runTask;
using test::spinUntil;

constexpr const char* kSchedulerVersionsPath = "/api/v1/public/updates/server/macos/versions";

// Every state the scheduler publishes, in order.
struct Recorder {
    // The context object is the receiver, so Qt drops the connection when the recorder is
    // destroyed and the captured pointer is not used after that. Earlier states are not replayed.
    explicit Recorder(UpdaterScheduler& scheduler) {
        QObject::connect(&scheduler, &UpdaterScheduler::stateChanged, &context,
                         [this](const UpdaterState& s) { states.push_back(s); });
    }
    QObject context;
    std::vector<UpdaterState> states;
};

// A check whose answer the test gives when it likes.
struct ControlledCheck {
    int calls = 0;
    // The callback of the latest run, kept so that the test can report progress while the check is
    // suspended.
    UpdaterScheduler::Progress progress;
    // The outer optional tells whether the test has answered yet, the inner one whether a version
    // was found. An engaged outer with an empty inner means "checked, nothing newer".
    std::optional<std::optional<std::string>> answer;
    std::optional<std::string> failure;

    // The function holds a pointer to this object, so the ControlledCheck must outlive every check
    // started through it. The tests declare it before the scheduler for that reason.
    UpdaterScheduler::Check function() {
        return [this](UpdaterScheduler::Progress p) { return run(std::move(p)); };
    }
    QCoro::Task<std::optional<std::string>> run(UpdaterScheduler::Progress p) {
        ++calls;
        progress = std::move(p);
        co_await spinWhile();
        // The failure is looked at first and wins if both are set. Past this line the answer must
        // be engaged, because the wait ends only when one of the two is.
        if (failure) throw std::runtime_error(*failure);
        co_return *answer;
    }
    QCoro::Task<void> spinWhile() {
        // Awaiting a 2 ms timer gives control back to the event loop on each round; a plain loop
        // would block the thread on which the test sets the answer. If an answer is already there,
        // nothing is awaited.
        while (!answer && !failure) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(2);
            co_await timer;
        }
    }
};

// A check that finishes without suspending. It counts its runs through the pointer, which must
// stay valid as long as the scheduler may tick.
UpdaterScheduler::Check answering(std::optional<std::string> version, int* calls = nullptr) {
    return [version, calls](UpdaterScheduler::Progress) -> QCoro::Task<std::optional<std::string>> {
        if (calls) ++*calls;
        co_return version;
    };
}

// Follows a feed answer through to the final state. Running 1.2.0 against a feed with 1.10.0 ends
// in readyToApply at 100 percent, and a running 1.4.0-rc1 moves on to 1.4.0. An unreadable version
// on either side, including an empty running one, leaves the updater idle, while a 204 ends in the
// error phase.
TEST(UpdaterScheduler, FeedOutcomes) {
    struct Case {
        FakeAnswer answer;
        const char* running;
        UpdaterState expected;
    };
    const Case cases[] = {
        {FakeAnswer::json(200, R"([{"version":"1.2.0"},{"version":"1.10.0"},{"version":"1.9.9"}])"),
         "1.2.0", UpdaterState{UpdatePhase::readyToApply, "1.10.0", 100, std::nullopt}},
        {FakeAnswer::json(200, R"([{"version":"latest"},{"version":"2.0.0"}])"), "1.0.0",
         UpdaterState{}},
        {FakeAnswer::json(200, "[]"), "1.0.0", UpdaterState{}},
        {FakeAnswer::json(200, R"([{"version":"1.4.0"}])"), "1.4.0", UpdaterState{}},
        {FakeAnswer::json(200, R"([{"version":"1.4.0-rc1"}])"), "1.4.0", UpdaterState{}},
        {FakeAnswer::json(200, R"([{"version":"1.4.0"}])"), "1.4.0-rc1",
         UpdaterState{UpdatePhase::readyToApply, "1.4.0", 100, std::nullopt}},
        {FakeAnswer::json(200, R"([{"version":"9.0.0"}])"), "", UpdaterState{}},
        {FakeAnswer::json(204, ""), "1.0.0",
         UpdaterState{UpdatePhase::error, std::nullopt, 0, "versions request failed: 204"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.running) + " / " + c.answer.body);
        test::FakeCloud cloud;
        cloud.script("GET", kSchedulerVersionsPath, {c.answer});
        const std::string running = c.running;
        UpdaterScheduler scheduler(makeReleaseCheck(std::make_shared<ReleaseApi>(cloud.baseUrl()),
                                                    [running] { return running; }));
        Recorder recorder(scheduler);
        runTask(scheduler.tickOnce());
        EXPECT_EQ(scheduler.state(), c.expected);
        // Exactly two states: checking, then the outcome. An idle outcome is published too, so
        // listeners learn that the check is over.
        ASSERT_EQ(recorder.states.size(), 2u);
        EXPECT_EQ(recorder.states[0].phase, UpdatePhase::checking);
        EXPECT_EQ(recorder.states[1], c.expected);
    }
}

TEST(UpdaterScheduler, FailureIsLoggedAndTheNextCheckClearsIt) {
    test::LogCapture log("updater.scheduler");
    ControlledCheck check;
    check.failure = "no route to host";
    UpdaterScheduler scheduler(check.function());
    runTask(scheduler.tickOnce());
    EXPECT_EQ(scheduler.state(),
              (UpdaterState{UpdatePhase::error, std::nullopt, 0, "no route to host"}));
    // FINE records stay below the root level; the check is that nothing louder was written.
    EXPECT_TRUE(log.messages(LogLevel::Severe).empty());

    check.failure.reset();
    // Engages the outer optional with an empty inner one, which means nothing was found. Assigning
    // std::nullopt would clear the outer one and leave the check waiting.
    check.answer = std::optional<std::string>();
    Recorder recorder(scheduler);
    runTask(scheduler.tickOnce());
    ASSERT_EQ(recorder.states.size(), 2u);
    // The old error is gone as soon as the new check begins, since copyWith never carries one
    // over.
    EXPECT_EQ(recorder.states[0],
              (UpdaterState{UpdatePhase::checking, std::nullopt, 0, std::nullopt}));
    EXPECT_EQ(scheduler.state(), UpdaterState{});
}

TEST(UpdaterScheduler, FoundVersionEndsTheChecking) {
    int calls = 0;
    UpdaterScheduler scheduler(answering("2.0.0", &calls));
    runTask(scheduler.tickOnce());
    ASSERT_EQ(scheduler.state().phase, UpdatePhase::readyToApply);
    // Connected only after the version was found, so an empty list proves that the second tick
    // published nothing.
    Recorder recorder(scheduler);
    runTask(scheduler.tickOnce());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(recorder.states.empty());
    EXPECT_EQ(scheduler.state().version, "2.0.0");
}

// The first tick is held inside its check while a second one is made. The second must return
// without running the check again or touching the state, and the first must still finish normally
// once answered.
TEST(UpdaterScheduler, ManualTickDuringARunningOneReturnsAtOnce) {
    ControlledCheck check;
    UpdaterScheduler scheduler(check.function());
    bool firstDone = false;
    // Named, so that its captures outlive the suspended task.
    auto firstTick = [&]() -> QCoro::Task<void> {
        co_await scheduler.tickOnce();
        firstDone = true;
    };
    auto first = firstTick();
    ASSERT_TRUE(spinUntil([&] { return check.calls == 1; }));
    runTask(scheduler.tickOnce());  // returns although the first is still waiting
    EXPECT_EQ(check.calls, 1);
    EXPECT_FALSE(firstDone);
    EXPECT_EQ(scheduler.state().phase, UpdatePhase::checking);
    check.answer = std::optional<std::string>("1.1.0");
    ASSERT_TRUE(spinUntil([&] { return firstDone; }));
    EXPECT_EQ(scheduler.state().phase, UpdatePhase::readyToApply);
}

// The states are checking, downloading at 37, then readyToApply at 100. The version is still none
// while downloading, because progress keeps the version of the state before it and this check has
// not found one yet.
TEST(UpdaterScheduler, ProgressPublishesDownloadingWithThePreviousVersion) {
    ControlledCheck check;
    UpdaterScheduler scheduler(check.function());
    Recorder recorder(scheduler);
    auto tick = scheduler.tickOnce();
    ASSERT_TRUE(spinUntil([&] { return check.calls == 1; }));
    check.progress(37);
    EXPECT_EQ(scheduler.state(),
              (UpdaterState{UpdatePhase::downloading, std::nullopt, 37, std::nullopt}));
    check.answer = std::optional<std::string>("3.0.0");
    ASSERT_TRUE(spinUntil([&] { return scheduler.state().phase == UpdatePhase::readyToApply; }));
    ASSERT_EQ(recorder.states.size(), 3u);
    EXPECT_EQ(recorder.states[2], (UpdaterState{UpdatePhase::readyToApply, "3.0.0", 100, {}}));
}

TEST(UpdaterScheduler, StartTwiceMakesOneTimerAndOneFirstCheck) {
    int calls = 0;
    UpdaterScheduler scheduler(answering(std::nullopt, &calls), std::chrono::milliseconds(20));
    scheduler.start();
    scheduler.start();
    // The timer is a child of the scheduler, so a second one made by the repeated start would be
    // counted here.
    EXPECT_EQ(scheduler.findChildren<QTimer*>().size(), 1);
    ASSERT_TRUE(spinUntil([&] { return calls >= 1; }));
    // The start runs its check at once; the periodic ones follow.
    ASSERT_TRUE(spinUntil([&] { return calls >= 4; }));
    scheduler.stop();
    const int afterStop = calls;
    // Four intervals of 20 ms, long enough for a timer that is still running to add calls.
    test::spinFor(80);
    EXPECT_EQ(calls, afterStop);
}

TEST(UpdaterScheduler, AfterStopStatesChangeUnheard) {
    // An hour between checks leaves only the immediate one, whose two states are checking and
    // idle.
    UpdaterScheduler scheduler(answering(std::nullopt), std::chrono::hours(1));
    Recorder recorder(scheduler);
    scheduler.start();
    ASSERT_TRUE(spinUntil([&] { return recorder.states.size() == 2; }));
    scheduler.stop();
    EXPECT_FALSE(scheduler.isStarted());

    UpdaterScheduler failing(
        [](UpdaterScheduler::Progress) -> QCoro::Task<std::optional<std::string>> {
            throw std::runtime_error("offline");
            // Not reached, but it makes the lambda a coroutine, so the exception is stored in the
            // task and raised where the scheduler awaits it.
            co_return std::nullopt;
        });
    Recorder heard(failing);
    // Stopping works without a start: there is no timer to cancel, but the stream is closed all
    // the same.
    failing.stop();
    runTask(failing.tickOnce());
    EXPECT_EQ(failing.state().phase, UpdatePhase::error);
    EXPECT_TRUE(heard.states.empty());
}

// The check is suspended when its scheduler is destroyed and gets its answer afterwards. The
// resumed tick has to see that the scheduler is gone before it touches any member.
TEST(UpdaterScheduler, DestroyedWhileACheckRuns) {
    ControlledCheck check;
    auto scheduler = std::make_unique<UpdaterScheduler>(check.function());
    scheduler->start();
    ASSERT_TRUE(spinUntil([&] { return check.calls == 1; }));
    scheduler.reset();
    check.answer = std::optional<std::string>("9.9.9");
    test::spinFor(30);  // the check ends with nobody left to tell; nothing may crash
}

}  // namespace
}  // namespace kelmor
