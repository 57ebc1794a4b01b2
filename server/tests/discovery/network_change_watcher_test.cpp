// The network change watcher against a scripted monitor and a test clock: which reports start
// a restart, the debounce, stopping, and failures.
#include "server/discovery/network_change_watcher.h"

#include "tests/support/event_loop.h"
#include "tests/support/fake_connectivity_monitor.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

using namespace kelmor;
using namespace std::chrono_literals;
using Kinds = std::vector<std::string>;

namespace {
// Construction also starts the watcher, so the initial kinds are already its baseline when the
// test body begins. The watcher is declared last and destroyed first, while the list its callback
// writes to still exists. The default callback captures this, so a fixture must not be copied or
// moved.
struct WatcherFixture {
    std::shared_ptr<test::FakeConnectivityMonitor> monitor;
    std::shared_ptr<test::FakeTimerSource> timers = std::make_shared<test::FakeTimerSource>();
    std::vector<std::chrono::milliseconds> cycles;  // when each restart ran
    std::shared_ptr<NetworkChangeWatcher> watcher;

    explicit WatcherFixture(Kinds initial = {"wifi"},
                            NetworkChangeWatcher::ChangeCallback callback = nullptr)
        : monitor(std::make_shared<test::FakeConnectivityMonitor>(std::move(initial))) {
        if (!callback) {
            callback = [this]() -> QCoro::Task<void> {
                cycles.push_back(timers->now());
                co_return;
            };
        }
        watcher = std::make_shared<NetworkChangeWatcher>(monitor, std::move(callback), timers);
        // The start has finished when the constructor returns. A test that wants the start message
        // therefore has to create its LogCapture before the fixture.
        test::runTask(watcher->start());
    }
};
}  // namespace

TEST(NetworkChangeWatcher, ABurstOfChangesRestartsOnce) {
    WatcherFixture f({"wifi"});
    test::LogCapture log("network_change");
    f.monitor->report({"wifi", "ethernet"});
    f.timers->advance(400ms);
    // The second report, at 400 ms, begins the 1500 ms wait anew, so the restart falls at 400 +
    // 1500 = 1900 ms. Counted from the first report it would come at 1500 ms, inside the next
    // advance, and the emptiness check at 1899 ms would fail.
    f.monitor->report({"ethernet"});
    f.timers->advance(1499ms);
    EXPECT_TRUE(f.cycles.empty());
    f.timers->advance(1ms);
    EXPECT_EQ(f.cycles, std::vector<std::chrono::milliseconds>{1900ms});
    f.timers->advance(60s);
    EXPECT_EQ(f.cycles.size(), 1u);
    // Both changes are logged although they lead to one restart, and the second line starts from
    // the previous report, not from the initial kinds.
    EXPECT_EQ(log.messages(LogLevel::Info, "connectivity changed"),
              (std::vector<std::string>{"connectivity changed: [wifi] → [wifi, ethernet]",
                                        "connectivity changed: [wifi, ethernet] → [ethernet]"}));
}

TEST(NetworkChangeWatcher, RestartsOnlyWhenTheSetOfKindsChanged) {
    struct Case {
        const char* what;
        Kinds before;
        Kinds after;
        bool restarts;
    };
    // The doubled wifi has the same length as its successor and all its kinds occur there, so
    // comparing sizes and looking up the old kinds in the new list would miss the change.
    const Case cases[] = {
        {"the same kind again", {"wifi"}, {"wifi"}, false},
        {"the same kinds in another order", {"wifi", "ethernet"}, {"ethernet", "wifi"}, false},
        {"as many kinds, one of them other", {"wifi", "ethernet"}, {"wifi", "vpn"}, true},
        {"one kind more", {"wifi"}, {"wifi", "vpn"}, true},
        {"one kind twice is not the same as two kinds",
         {"wifi", "wifi"},
         {"wifi", "ethernet"},
         true},
        {"down to nothing", {"ethernet"}, {"none"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatcherFixture f(c.before);
        f.monitor->report(c.after);
        // Well past the 1500 ms debounce, so a count of zero means that no restart was scheduled,
        // not that it is still waiting.
        f.timers->advance(10s);
        EXPECT_EQ(f.cycles.size(), c.restarts ? 1u : 0u);
    }
}

TEST(NetworkChangeWatcher, ComparesWithTheLastReportNotTheFirst) {
    WatcherFixture f({"wifi"});
    f.monitor->report({"wifi", "ethernet"});
    // Lets the first restart run before the next report. Within the debounce both reports would
    // merge into one restart, and the count of 1 would prove nothing.
    f.timers->advance(2s);
    // The same set as the last report but not as the initial {wifi}; a watcher comparing with the
    // initial kinds would restart a second time.
    f.monitor->report({"ethernet", "wifi"});
    f.timers->advance(2s);
    EXPECT_EQ(f.cycles.size(), 1u);
}

TEST(NetworkChangeWatcher, StopCancelsAPendingRestartAndTheSubscription) {
    WatcherFixture f({"wifi"});
    EXPECT_EQ(f.monitor->subscriberCount(), 1u);
    f.monitor->report({"ethernet"});
    EXPECT_TRUE(f.watcher->isRestartPending());
    // Called while the debounce is still running, so it has both a timer and a subscription to
    // end.
    f.watcher->stop();
    f.timers->advance(10s);
    EXPECT_TRUE(f.cycles.empty());
    EXPECT_EQ(f.monitor->subscriberCount(), 0u);
    test::runTask(f.watcher->start());  // a stopped watcher stays stopped
    EXPECT_EQ(f.monitor->subscriberCount(), 0u);
}

TEST(NetworkChangeWatcher, AMonitorThatCannotBeQueriedLeavesItWatchingNothing) {
    // Built by hand because the fixture starts its watcher in the constructor, leaving no moment
    // to script the failing query.
    auto monitor = std::make_shared<test::FakeConnectivityMonitor>();
    monitor->failCheck("no network manager");
    auto timers = std::make_shared<test::FakeTimerSource>();
    test::LogCapture log("network_change");
    auto watcher = std::make_shared<NetworkChangeWatcher>(
        monitor, []() -> QCoro::Task<void> { co_return; }, timers);
    test::runTask(watcher->start());  // does not throw
    EXPECT_FALSE(watcher->isWatching());
    EXPECT_EQ(monitor->subscriberCount(), 0u);
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"failed to start (best-effort): no network manager"});
}

TEST(NetworkChangeWatcher, LogsTheStartAndStreamErrorsAndGoesOn) {
    test::LogCapture log("network_change");
    WatcherFixture f({"wifi", "ethernet"});
    EXPECT_EQ(
        log.messages(LogLevel::Info),
        std::vector<std::string>{"listening for connectivity changes (initial=[wifi, ethernet])"});
    // An error on the stream is logged but does not end the subscription: the report that follows
    // still leads to a restart.
    f.monitor->reportError("netlink overrun");
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"connectivity stream error: netlink overrun"});
    f.monitor->report({"wifi"});
    f.timers->advance(2s);
    EXPECT_EQ(f.cycles.size(), 1u);
}

TEST(NetworkChangeWatcher, AFailingCallbackIsLoggedAndTheNextChangeRunsAgain) {
    int runs = 0;
    test::LogCapture log("network_change");
    WatcherFixture f({"wifi"}, [&]() -> QCoro::Task<void> {
        ++runs;
        throw std::runtime_error("boom");
        // Never reached, but its presence makes the lambda a coroutine, so the exception is kept
        // in the task and appears when that is awaited, not at the call.
        co_return;
    });
    f.monitor->report({"ethernet"});
    f.timers->advance(2s);
    // Back to the initial kinds, yet a change from the last report. The failed run neither blocked
    // the next one nor undid the recorded kinds.
    f.monitor->report({"wifi"});
    f.timers->advance(2s);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(log.messages(LogLevel::Warning, "onChange callback failed: "),
              std::vector<std::string>(2, "onChange callback failed: boom"));
}
