// The outbox drainer's life around its ticks: the timer, pausing, shutdown's flush (also when a
// tick hangs on the cloud), the state it publishes and "/metrics" reading it through a REST
// server, and a stop while a tick waits on the cloud.
#include "server/sync/outbox_drainer.h"

#include "server/tests/rest_test_support.h"
#include "server/tests/sync/outbox_sync_rig.h"
#include "tests/support/http_test_client.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmor::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives an outbox drainer whose timers move only when the test advances them, while its requests
// travel over real sockets and need the event loop to spin. A tick that completes, even on an
// empty outbox, adds an entry to rig.states and becomes lastState, so the size of rig.states tells
// how many ticks ran to the end. Ticks that are paused or stopped publish nothing. Tests therefore
// advance the timers, spin, and then read the states, the log or the cloud's requests.
TEST(OutboxDrainerLifecycle, AnEmptyOutboxPublishesAZeroState) {
    DrainerRig rig;
    EXPECT_EQ(rig.drainer->lastState(), OutboxDrainerState{});
    EXPECT_EQ(rig.tick(), OutboxDrainerTickResult{});
    ASSERT_EQ(rig.states.size(), 1u);
    // Only the time is filled in, taken from the rig's clock; the counters stay at zero.
    EXPECT_EQ(rig.states[0], (OutboxDrainerState{.lastTickAt = kSyncNoon}));
    EXPECT_EQ(rig.drainer->lastState(), rig.states[0]);
}

TEST(OutboxDrainerLifecycle, TicksOnItsTimerUntilStopped) {
    DrainerRig rig;
    LogCapture log("outbox_drainer");
    rig.drainer->start();
    // The second start must do nothing. Another timer would log the line twice and tick twice at
    // two seconds.
    rig.drainer->start();
    EXPECT_EQ(log.messages(LogLevel::Info, "outbox drainer started (interval=2s)").size(), 1u);
    // One millisecond short of the interval, so the next step shows that the first tick comes
    // after a full interval and not at the start.
    rig.timers.advance(milliseconds(1999));
    spinFor(20);
    EXPECT_TRUE(rig.states.empty());
    rig.timers.advance(milliseconds(1));
    ASSERT_TRUE(spinUntil([&] { return rig.states.size() == 1u; }));

    runTask(rig.drainer->stop());
    rig.timers.advance(seconds(10));
    spinFor(20);
    EXPECT_EQ(rig.states.size(), 1u);
    // Stopping ends direct ticks too, not just the timer.
    EXPECT_EQ(rig.tick(), OutboxDrainerTickResult{});
}

TEST(OutboxDrainerLifecycle, APausedDrainerPushesOnlyWhenFlushed) {
    DrainerRig rig;
    for (int i = 0; i < 3; ++i)
        rig.enqueueSample("customer", "c" + std::to_string(i));
    rig.drainer->start();
    rig.drainer->setPaused(true);

    // Tries the three ordinary ways to start a tick: two full timer intervals, then a kick, then a
    // direct call.
    rig.timers.advance(seconds(4));
    rig.drainer->kick();
    EXPECT_EQ(rig.tick(), OutboxDrainerTickResult{});
    spinFor(20);
    EXPECT_TRUE(rig.cloud.requests().empty());
    EXPECT_TRUE(rig.states.empty());

    // The flush pushes despite the pause and leaves it set, so the drainer stays quiet afterwards.
    const OutboxDrainerTickResult flushed = runTask(rig.drainer->flush());
    EXPECT_EQ(flushed.pushed, 3);
    EXPECT_TRUE(rig.drainer->paused());
    EXPECT_EQ(rig.states.size(), 1u);
}

TEST(OutboxDrainerLifecycle, FlushGivesUpOnATickHangingOnTheCloud) {
    // The request timeout of 60 seconds must outlast the flush's wait of 5, or the tick would fail
    // first and the flush would not have to give up.
    DrainerRig rig({.retries = 0, .timeout = milliseconds(60'000)});
    rig.cloud.setMode(FakeMode::hanging());
    rig.enqueueSample("customer", "c1");
    rig.drainer->kick();
    // The tick has to be waiting on the cloud before the flush begins; otherwise the flush would
    // have nothing to wait for.
    ASSERT_TRUE(spinUntil([&] { return rig.cloud.requests().size() == 1u; }));
    ASSERT_TRUE(rig.drainer->inFlight());
    LogCapture log("outbox_drainer");

    bool done = false;
    // A value no tick returns, so the zero result checked later proves that the flush assigned it.
    OutboxDrainerTickResult result{.pushed = -1};
    auto flushing = [&]() -> QCoro::Task<void> {
        QCoro::Task<OutboxDrainerTickResult> flush = rig.drainer->flush();
        result = co_await std::move(flush);
        done = true;
    };
    auto running = flushing();
    // The flush polls on the drainer's timers: 100 polls of 50 ms before it gives up.
    for (int step = 0; step < 99; ++step) {
        // 99 steps of 50 ms make 4950 ms, just under the limit. The short spin after each lets the
        // flush resume and set its next timer before time moves again.
        rig.timers.advance(milliseconds(50));
        spinFor(1);
    }
    EXPECT_FALSE(done);
    ASSERT_TRUE(spinUntil([&] {
        rig.timers.advance(milliseconds(50));
        return done;
    }));
    EXPECT_EQ(result, OutboxDrainerTickResult{});
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"flush: in-flight tick did not finish in 0:00:05.000000"});
    // The flush gives up waiting but does not cancel the tick, which still holds its request.
    EXPECT_TRUE(rig.drainer->inFlight());
    runTask(rig.drainer->stop());
}

TEST(OutboxDrainerLifecycle, AStopDuringATickEndsItWithoutAnotherStatement) {
    DrainerRig rig({.retries = 0, .timeout = milliseconds(60'000)});
    // The delay lets the stop and the closing of the database happen while the request is still
    // open.
    rig.cloud.script("POST", "/api/v1/pos/customers",
                     {FakeAnswer::json(201, R"({"lsn":1})").after(milliseconds(300))});
    rig.enqueueSample("customer", "c1");
    LogCapture log("outbox_drainer");
    rig.drainer->start();
    rig.timers.advance(seconds(2));
    ASSERT_TRUE(spinUntil([&] { return rig.cloud.requests().size() == 1u; }));
    runTask(rig.drainer->stop());
    // The configuration reload closes the database the drainer was built on.
    runTask(rig.temp->close());
    // The answer arrives after the close. The tick must notice the stop and finish without using
    // the database, since a statement on it would fail and could log a warning.
    ASSERT_TRUE(spinUntil([&] { return !rig.drainer->inFlight(); }, 5000));
    EXPECT_TRUE(rig.states.empty());
    EXPECT_TRUE(log.messages(LogLevel::Warning).empty());
}

TEST(OutboxDrainerLifecycle, MetricsReadTheDrainersLastState) {
    DrainerRig rig;
    for (int i = 0; i < 4; ++i)
        rig.enqueueSample("customer", "c" + std::to_string(i));
    // The tick comes before the server exists, so the endpoints can only be showing the stored
    // state.
    rig.tick();

    RestServerFixture f;
    RestServerDeps deps = f.deps();
    deps.database = rig.database();
    // The callbacks hold the drainer by shared pointer, so it lives as long as the server that
    // calls them. They must be set before the dependencies are moved into the server.
    const std::shared_ptr<OutboxDrainer> drainer = rig.drainer;
    deps.metrics.outboxDrainerState = [drainer] { return drainer->lastState(); };
    deps.outboxDrainerState = [drainer] { return drainer->lastState(); };
    f.server = std::make_unique<RestServer>(std::move(deps));
    HttpTestClient http(f.start());
    const std::string metrics = http.request("GET", "/metrics").body;
    // The line breaks on both sides match the whole line, so 40 would not pass for 4.
    EXPECT_NE(metrics.find("\nkelmor_drainer_last_pushed 4\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nkelmor_outbox_dead_letter 0\n"), std::string::npos);
    const auto health = nlohmann::json::parse(http.request("GET", "/api/v1/pos/sync/health").body);
    EXPECT_EQ(health["lastTickAt"], kSyncNoon.toIsoString());
}

}  // namespace
}  // namespace kelmor::test
