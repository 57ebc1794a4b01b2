// The module probe against the fake Rahmat module on one fake clock (the probe's pauses and the
// module's answers both run on it): when it asks, what it keeps, and the block state following
// it.
#include "server/fiscal/fiscal_module_probe.h"

#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "platform/in_memory_preferences.h"
#include "server/core/services/event_bus.h"
#include "server/fiscal/fiscal_block_state.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_rahmat.h"
#include "tests/support/fake_timer_source.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using test::FakeRahmat;
using test::spinFor;
using test::spinUntil;

// Runs the probe against a fake module served over HTTP, with time moved by hand so that pauses
// can be checked to the millisecond. Connecting to the reachability signal starts the asking; an
// answer is kept as the last result and emitted, and a good one also fills the config. The
// requests still travel through the real event loop, so a test advances the clock and then spins
// until the effect shows, or spins briefly to show that nothing happened.
struct ProbeRig {
    explicit ProbeRig(bool taxIntegration = true, std::chrono::milliseconds latency = 2s)
        // The module's answers wait on the fake clock; without a latency they come at once.
        : fake(std::in_place,
               test::FakeRahmatOptions{.latency = latency,
                                       .latencyTimers = latency.count() > 0 ? &clock : nullptr}),
          client(std::make_shared<RahmatClient>(fake->baseUrl())),
          config(std::make_shared<FiscalConfigService>()),
          probe(std::make_shared<FiscalModuleProbe>(
              [c = client]() -> QCoro::Task<std::shared_ptr<RahmatClient>> { co_return c; },
              [c = config]() -> QCoro::Task<std::shared_ptr<FiscalConfigService>> { co_return c; },
              taxIntegration, clock)) {}
    ~ProbeRig() { probe->dispose(); }

    void listen() {
        QObject::connect(probe.get(), &FiscalModuleProbe::reachability, &listener,
                         [this](const FiscalReachability& r) { results.push_back(r); });
    }
    // Counts by path, so that other requests to the module would not disturb the timing checks.
    std::size_t contragentRequests() const {
        std::size_t n = 0;
        for (const auto& r : fake->requests())
            n += r.path == "/api/v1/contragents" ? 1 : 0;
        return n;
    }

    // Declared first because the fake module may hold its address and the probe uses it; it is
    // built before both and destroyed after them.
    test::FakeTimerSource clock;
    // Optional so that a test can destroy the module and put a new one in its place.
    std::optional<FakeRahmat> fake;
    std::shared_ptr<RahmatClient> client;
    std::shared_ptr<FiscalConfigService> config;
    std::shared_ptr<FiscalModuleProbe> probe;
    QObject listener;
    std::vector<FiscalReachability> results;
};

TEST(FiscalModuleProbe, AsksAtOnceThenFifteenSecondsAfterEachAnswer) {
    ProbeRig rig;
    spinFor(30);
    EXPECT_EQ(rig.contragentRequests(), 0u) << "nobody listens yet";
    rig.listen();
    ASSERT_TRUE(spinUntil([&] { return rig.contragentRequests() == 1; }));
    // The clock has not moved, so the first request went out without a pause.
    EXPECT_EQ(rig.clock.now(), 0ms);
    EXPECT_EQ(rig.fake->requests()[0].query, "");  // no refresh

    rig.clock.advance(2s);  // the module answers
    ASSERT_TRUE(spinUntil([&] { return rig.results.size() == 1; }));
    EXPECT_TRUE(rig.results[0].online);
    EXPECT_EQ(rig.results[0].error, std::nullopt);
    ASSERT_TRUE(rig.results[0].info);
    EXPECT_EQ(rig.results[0].info->moduleGnkTerminalId, FakeRahmat::kTerminalId);
    ASSERT_TRUE(rig.config->contragents());
    EXPECT_EQ(rig.config->contragents(), rig.results[0].info);
    EXPECT_EQ(rig.probe->last(), rig.results[0]);

    // The pause runs from the answer, not from the request. The answer came at 2 s, so at 16.9 s
    // there is still one request, and the last 100 ms bring the second at 2 + 15 = 17 s.
    rig.clock.advance(14'900ms);
    spinFor(30);
    EXPECT_EQ(rig.contragentRequests(), 1u);
    rig.clock.advance(100ms);
    ASSERT_TRUE(spinUntil([&] { return rig.contragentRequests() == 2; }));
    EXPECT_EQ(rig.clock.now(), 17s);
}

TEST(FiscalModuleProbe, AStoppedModuleIsOfflineAndTheBlockFollows) {
    ProbeRig rig(true, 0ms);
    // Kept for the replacement module: the client's base address was fixed when the rig was built,
    // so the new one has to answer on the same port.
    const quint16 port = rig.fake->port();
    auto bus = std::make_shared<EventBus>();
    QObject context;
    std::vector<WsMessage> messages;
    bus->listen(&context, [&](const WsMessage& m) { messages.push_back(m); });
    FiscalBlockState state(
        std::make_shared<InMemoryPreferences>(), [] { return true; }, [] { return true; },
        FiscalBlockState::announceOn(bus));
    // Following connects to the probe's signal, which makes the state a listener and starts the
    // asking; this test needs no listen() of its own.
    state.followProbe(rig.probe);
    state.followProbe(rig.probe);  // once per probe

    ASSERT_TRUE(spinUntil([&] { return rig.probe->last().has_value(); }));
    EXPECT_TRUE(rig.probe->last()->online);
    EXPECT_FALSE(state.status(0).blocked);

    rig.fake->stop();
    // Without a latency the first answer came at 0 s, so the next request is due after exactly one
    // pause.
    rig.clock.advance(15s);
    ASSERT_TRUE(spinUntil([&] { return !rig.probe->last()->online; }));
    ASSERT_TRUE(rig.probe->last()->error);
    EXPECT_NE(rig.probe->last()->error->find("connection refused"), std::string::npos);
    EXPECT_EQ(rig.probe->last()->info, std::nullopt);
    EXPECT_EQ(state.status(0).reason, FiscalBlockReason::moduleOffline);
    // This is the first message on the bus: the earlier online answer was no flip and announced
    // nothing.
    ASSERT_TRUE(spinUntil([&] { return messages.size() == 1; }));
    EXPECT_EQ(messages[0].type, "fiscal.blocked");
    EXPECT_EQ(messages[0].payload->dump(),
              R"({"reason":"MODULE_OFFLINE","clearable":"auto","at":null,"error":null})");

    // The old module is gone before the new one is built, which leaves the port free to be taken
    // again.
    rig.fake.reset();
    rig.fake.emplace(test::FakeRahmatOptions{.port = port});
    rig.clock.advance(15s);
    ASSERT_TRUE(spinUntil([&] { return messages.size() == 2; }));
    EXPECT_EQ(messages[1].type, "fiscal.unblocked");
    EXPECT_EQ(messages[1].payload->dump(),
              R"({"reason":null,"clearable":null,"at":null,"error":null})");
    EXPECT_FALSE(state.status(0).blocked);
}

TEST(FiscalModuleProbe, AFailedAnswerIsOfflineWithTheModulesMessage) {
    ProbeRig rig(true, 0ms);
    // The HTTP status is 200, so the offline verdict comes from the success field in the body. The
    // message reaches the error behind the name of the call, and the config stays empty.
    rig.fake->scriptContragents(
        {test::FakeRahmatAnswer::json(200, R"({"success":false,"message":"Modul ulanmagan"})")});
    rig.listen();
    ASSERT_TRUE(spinUntil([&] { return rig.results.size() == 1; }));
    EXPECT_FALSE(rig.results[0].online);
    EXPECT_EQ(rig.results[0].error, "GetContragents: Modul ulanmagan");
    EXPECT_FALSE(rig.config->contragents());
}

TEST(FiscalModuleProbe, WithTheTaxIntegrationOffItAsksNothing) {
    ProbeRig rig(false);
    rig.listen();
    rig.probe->restart();
    spinFor(100);
    // Four pauses' worth of time: neither the listener, nor the restart, nor the clock sets off a
    // request while the integration is off.
    rig.clock.advance(60s);
    spinFor(50);
    EXPECT_TRUE(rig.fake->requests().empty());
    EXPECT_TRUE(rig.results.empty());
    EXPECT_FALSE(rig.probe->isRunning());
}

TEST(FiscalModuleProbe, RestartAsksAtOnceInsteadOfWaiting) {
    ProbeRig rig(true, 0ms);
    rig.listen();
    ASSERT_TRUE(spinUntil([&] { return rig.results.size() == 1; }));
    rig.clock.advance(5s);
    rig.probe->restart();
    ASSERT_TRUE(spinUntil([&] { return rig.results.size() == 2; }));
    EXPECT_EQ(rig.contragentRequests(), 2u);
    EXPECT_EQ(rig.clock.now(), 5s);
    // The pause starts again from the answer.
    rig.clock.advance(14s);
    spinFor(30);
    EXPECT_EQ(rig.contragentRequests(), 2u);
    rig.clock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return rig.contragentRequests() == 3; }));
}

TEST(FiscalModuleProbe, StopsAskingOnceNobodyListens) {
    ProbeRig rig(true, 0ms);
    {
        QObject window;
        QObject::connect(rig.probe.get(), &FiscalModuleProbe::reachability, &window,
                         [](const FiscalReachability&) {});
        ASSERT_TRUE(spinUntil([&] { return rig.probe->last().has_value(); }));
        EXPECT_TRUE(rig.probe->isRunning());
    }
    // The window's end has removed the connection. The probe is expected to stop once this pause
    // is over, without sending another request.
    rig.clock.advance(15s);
    ASSERT_TRUE(spinUntil([&] { return !rig.probe->isRunning(); }));
    spinFor(30);
    rig.clock.advance(60s);
    spinFor(30);
    EXPECT_EQ(rig.contragentRequests(), 1u);

    // A new listener starts it again, at once.
    rig.listen();
    // Found without moving the clock, so a new listener does not have to wait out a pause.
    ASSERT_TRUE(spinUntil([&] { return rig.contragentRequests() == 2; }));
}

TEST(FiscalModuleProbe, ADisposedProbeGivesNoResult) {
    ProbeRig rig;
    rig.listen();
    ASSERT_TRUE(spinUntil([&] { return rig.contragentRequests() == 1; }));
    // The request is still open, since the module answers after 2 s on the fake clock. The late
    // answer must be neither emitted nor written to the config, and no further pause may follow
    // it.
    rig.probe->dispose();
    rig.clock.advance(2s);
    spinFor(50);
    EXPECT_TRUE(rig.results.empty());
    EXPECT_FALSE(rig.config->contragents());
    rig.clock.advance(60s);
    spinFor(30);
    EXPECT_EQ(rig.contragentRequests(), 1u);
}

}  // namespace
}  // namespace kelmor
