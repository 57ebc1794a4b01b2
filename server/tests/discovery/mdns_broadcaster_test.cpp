// The mDNS broadcaster against a scripted registrar and a test clock: the service it
// describes, the retries while the platform refuses, and stopping in each state.
#include "server/discovery/mdns_broadcaster.h"

#include "tests/support/event_loop.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/fake_zeroconf_registrar.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

using namespace kelmor;
using namespace std::chrono_literals;
using Txt = std::vector<std::pair<std::string, std::string>>;

namespace {
// The instance names expected below carry the first eight characters, 3f2a9c1e, while the txt
// record carries the whole id.
const char* kBroadcastDeviceId = "3f2a9c1e-5b7d-4e11-9a3c-0d1e2f3a4b5c";

// The test keeps the same registrar and clock that make() hands to the broadcaster, so it can
// script refusals and move time after construction. Two broadcasters made from one fixture share
// both.
struct Fixture {
    std::shared_ptr<test::FakeZeroconfRegistrar> registrar =
        std::make_shared<test::FakeZeroconfRegistrar>();
    std::shared_ptr<test::FakeTimerSource> timers = std::make_shared<test::FakeTimerSource>();
    std::shared_ptr<MdnsBroadcaster> make(std::optional<std::string> branchId = std::nullopt,
                                          int port = 28080) {
        return std::make_shared<MdnsBroadcaster>(registrar, timers, kBroadcastDeviceId, branchId,
                                                 port);
    }
};
}  // namespace

TEST(MdnsBroadcaster, DescribesTheServiceToThePlatform) {
    struct Case {
        std::optional<std::string> branch;
        Txt txt;
    };
    // Txt is a vector, so the comparison also fixes the order of the pairs. Without a branch the
    // branchId pair is missing altogether, not present with an empty value.
    const Case cases[] = {
        {"branch-7", Txt{{"deviceId", kBroadcastDeviceId},
                         {"branchId", "branch-7"},
                         {"apiBase", "/api/v1/pos"}}},
        {std::nullopt, Txt{{"deviceId", kBroadcastDeviceId}, {"apiBase", "/api/v1/pos"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branch.value_or("no branch"));
        Fixture f;
        auto broadcaster = f.make(c.branch, 41234);
        test::runTask(broadcaster->start());
        // An assertion that ends the test here, because the next line dereferences begin(), which
        // is undefined on an empty container.
        ASSERT_EQ(f.registrar->active().size(), 1u);
        const ZeroconfService& service = f.registrar->active().begin()->second;
        EXPECT_EQ(service.name, "kelmor-pos-3f2a9c1e");
        EXPECT_EQ(service.type, "_kelmor-pos._tcp");
        EXPECT_EQ(service.port, 41234);
        EXPECT_EQ(service.txt, c.txt);
        EXPECT_TRUE(broadcaster->isRegistered());
    }
}

TEST(MdnsBroadcaster, NamesTheInstanceAfterTheDeviceId) {
    EXPECT_EQ(MdnsBroadcaster::instanceNameFor(kBroadcastDeviceId), "kelmor-pos-3f2a9c1e");
    // An id shorter than eight characters is used whole, and the next one, exactly eight long, is
    // neither cut nor extended.
    EXPECT_EQ(MdnsBroadcaster::instanceNameFor("ab12c"), "kelmor-pos-ab12c");
    EXPECT_EQ(MdnsBroadcaster::instanceNameFor("3f2a9c1e"), "kelmor-pos-3f2a9c1e");
}

TEST(MdnsBroadcaster, RetriesEveryTenSecondsUntilThePlatformAccepts) {
    Fixture f;
    test::LogCapture log("mdns");
    // Empty until the platform accepts, so "never registered" cannot be mistaken for "registered
    // at 0 ms".
    std::optional<std::chrono::milliseconds> registeredAt;
    // The time is taken inside the hook because the clock runs on afterwards: it stands at 70 s
    // when the expectations are checked, though the registration falls at 20 s.
    f.registrar->onRegistered = [&](const ZeroconfService&) { registeredAt = f.timers->now(); };
    f.registrar->failNext({"Daemon not running", "Daemon not running"});
    auto broadcaster = f.make();

    test::runTask(broadcaster->start());  // the first refusal does not fail the start
    EXPECT_FALSE(broadcaster->isRegistered());
    // Stopping 1 ms short and then stepping onto 10000 ms pins the delay from both sides: one
    // attempt at 9999 ms, two at 10000 ms.
    f.timers->advance(9999ms);
    EXPECT_EQ(f.registrar->attempts(), 1);
    f.timers->advance(1ms);
    EXPECT_EQ(f.registrar->attempts(), 2);
    // The third attempt, due at 20 s, succeeds. The remaining 50 s would expose a retry timer that
    // went on after success as a fourth attempt.
    f.timers->advance(60s);

    EXPECT_EQ(registeredAt, 20s);
    EXPECT_EQ(f.registrar->attempts(), 3);
    EXPECT_TRUE(broadcaster->isRegistered());
    EXPECT_EQ(f.timers->pendingCount(), 0u);
    // The refusals at 0 s and 10 s are logged separately although their reason is the same; the
    // watchers, tested further down, hear of such a repeat just once.
    EXPECT_EQ(
        log.messages(LogLevel::Warning),
        std::vector<std::string>(2, "mDNS register failed (retry in 10s): Daemon not running"));
    EXPECT_EQ(log.messages(LogLevel::Info),
              std::vector<std::string>{
                  "mDNS registered name=\"kelmor-pos-3f2a9c1e\" type=_kelmor-pos._tcp port=28080"});
}

TEST(MdnsBroadcaster, StopDuringAPendingRetryMeansNeverRegistered) {
    Fixture f;
    f.registrar->failNext({"Daemon not running"});
    auto broadcaster = f.make();
    test::runTask(broadcaster->start());
    // Halfway through the 10 s wait. The retry would have come due at 10 s, inside the 120 s
    // advanced after the stop, so a timer that survived would make attempts() 2.
    f.timers->advance(5s);
    test::runTask(broadcaster->stop());
    f.timers->advance(120s);
    EXPECT_EQ(f.registrar->attempts(), 1);
    EXPECT_TRUE(f.registrar->active().empty());
    EXPECT_FALSE(broadcaster->isRegistered());
}

TEST(MdnsBroadcaster, StartAfterStopIsAStateError) {
    Fixture f;
    auto broadcaster = f.make();
    // No start has come before, so being stopped does not depend on ever having registered.
    test::runTask(broadcaster->stop());
    try {
        test::runTask(broadcaster->start());
        // FAIL() records the failure and returns from the test, so the handler below does not
        // swallow it.
        FAIL() << "start after stop did not throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "MdnsBroadcaster already stopped");
    }
    // The state is checked before the registrar is asked for anything.
    EXPECT_EQ(f.registrar->attempts(), 0);
}

TEST(MdnsBroadcaster, StopWithdrawsTheRegistration) {
    Fixture f;
    test::LogCapture log("mdns");
    auto broadcaster = f.make();
    test::runTask(broadcaster->start());
    test::runTask(broadcaster->start());  // already registered: nothing
    EXPECT_EQ(f.registrar->attempts(), 1);

    test::runTask(broadcaster->stop());
    EXPECT_TRUE(f.registrar->active().empty());
    EXPECT_FALSE(broadcaster->isRegistered());
    // The text argument leaves out the Info line that the registration itself logged.
    EXPECT_EQ(log.messages(LogLevel::Info, "mDNS unregistered"),
              std::vector<std::string>{"mDNS unregistered \"kelmor-pos-3f2a9c1e\""});
    test::runTask(broadcaster->stop());  // a second stop withdraws nothing more
    EXPECT_EQ(f.registrar->unregisterCalls(), 1);
}

TEST(MdnsBroadcaster, AFailedWithdrawalIsLoggedAndStillStops) {
    Fixture f;
    test::LogCapture log("mdns");
    auto broadcaster = f.make();
    test::runTask(broadcaster->start());
    // Set after the start, so that there is a registration whose withdrawal can fail.
    f.registrar->failUnregister("Daemon gone");
    test::runTask(broadcaster->stop());  // does not throw
    EXPECT_TRUE(broadcaster->isStopped());
    // The broadcaster gives up its registration even when the platform reports an error, so the
    // flag does not stay on after a stop.
    EXPECT_FALSE(broadcaster->isRegistered());
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"mDNS unregister failed: Daemon gone"});
}

// The platform may still be registering when the broadcaster is stopped (a configuration
// reload during start-up): that registration must be withdrawn as soon as it exists.
TEST(MdnsBroadcaster, ARegistrationThatCompletesAfterStopIsWithdrawn) {
    Fixture f;
    // The attempt is made and counted, but its outcome waits for release(), which leaves start()
    // suspended in between.
    f.registrar->holdAttempts(true);
    auto broadcaster = f.make();
    bool started = false;
    // A coroutine lambda reads its captures through the closure object, so the closure is kept in
    // a named local that outlives the task.
    auto start = [&]() -> QCoro::Task<void> {
        co_await broadcaster->start();
        started = true;
    };
    // A QCoro task runs at once up to its first suspension, so the attempt is already counted on
    // the next line. Waiting for the task here instead would hang, since release() comes later.
    auto running = start();
    EXPECT_EQ(f.registrar->attempts(), 1);
    test::runTask(broadcaster->stop());
    f.registrar->release();
    // The resumed start() may need the event loop to finish. Reaching this flag means the
    // withdrawal has had its turn before the checks below look.
    ASSERT_TRUE(test::spinUntil([&] { return started; }));
    EXPECT_TRUE(f.registrar->active().empty());
    // An empty active() would also hold if nothing had ever been registered; the one unregister
    // call shows that the registration came and was taken back.
    EXPECT_EQ(f.registrar->unregisterCalls(), 1);
    EXPECT_FALSE(broadcaster->isRegistered());
    f.timers->advance(60s);
    EXPECT_EQ(f.registrar->attempts(), 1);
}

TEST(MdnsBroadcaster, WithoutARegistrarItKeepsRetrying) {
    auto timers = std::make_shared<test::FakeTimerSource>();
    test::LogCapture log("mdns");
    auto broadcaster =
        std::make_shared<MdnsBroadcaster>(nullptr, timers, kBroadcastDeviceId, std::nullopt, 28080);
    test::runTask(broadcaster->start());
    // Attempts at 0, 10, 20 and 30 s give the four warnings expected next. The timer then due at
    // 40 s is the one that stop() has to remove.
    timers->advance(30s);
    EXPECT_EQ(log.messages(LogLevel::Warning, "mDNS register failed (retry in 10s): ").size(), 4u);
    test::runTask(broadcaster->stop());
    EXPECT_EQ(timers->pendingCount(), 0u);
}

TEST(MdnsBroadcaster, TellsItsWatchersWhenTheRegistrationComesAndGoes) {
    Fixture f;
    f.registrar->failNext({"Daemon not running", "Daemon not running"});
    auto broadcaster = f.make();
    std::vector<bool> told;
    const int id = broadcaster->watchRegistration([&](bool on) { told.push_back(on); });
    test::runTask(broadcaster->start());
    // The first refusal is told, with its reason, so that the window can say why mDNS is off;
    // the same refusal again tells nothing new.
    EXPECT_EQ(told, std::vector<bool>{false});
    EXPECT_EQ(broadcaster->lastFailure(), "Daemon not running");
    f.timers->advance(10s);
    EXPECT_EQ(told, std::vector<bool>{false});
    // The third attempt, at 20 s, is accepted: the watcher hears true and the stored reason is
    // cleared.
    f.timers->advance(10s);
    EXPECT_EQ(told, (std::vector<bool>{false, true}));
    EXPECT_EQ(broadcaster->lastFailure(), "");
    test::runTask(broadcaster->stop());
    EXPECT_EQ(told, (std::vector<bool>{false, true, false}));

    auto second = f.make();
    const int other = second->watchRegistration([&](bool on) { told.push_back(on); });
    second->unwatchRegistration(other);
    // The first broadcaster used up both scripted refusals, so this start registers at once. A
    // listener still attached would add a fourth entry.
    test::runTask(second->start());
    EXPECT_EQ(told.size(), 3u) << "an unwatched listener hears nothing";
    // The listener writes to a local vector that is destroyed before the broadcaster, being
    // declared after it, so it is removed first.
    broadcaster->unwatchRegistration(id);
}
