// The fiscal module's services as the container builds them: which of them follow a rebuilt
// configuration service, the shift kept in the platform preferences, and the operator's
// identity refresh reaching the fake module through the container.
#include "server/bootstrap/fiscal_providers.h"

#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/fiscal_contragents_actions.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "fiscal_client/shift_manager.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/fiscal/fiscal_block_state.h"
#include "server/fiscal/fiscal_module_probe.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_rahmat.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::FakeRahmat;
using test::FakeRahmatAnswer;
using test::runTask;

struct FiscalShell {
    explicit FiscalShell(std::map<std::string, PreferenceValue> stored = {})
        : prefs(std::make_shared<InMemoryPreferences>(std::move(stored))) {
        usePlatformStores(container, prefs, std::make_shared<InMemorySecureStorage>());
    }
    // The client of the fake module instead of the fixed address, rebuilt like the real one.
    void talkTo(const FakeRahmat& fake) {
        const std::string url = fake.baseUrl();
        container.override<RahmatClient>(
            rahmatClientProvider(),
            [url](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<RahmatClient>> {
                co_await scope.watch(fiscalConfigServiceProvider());
                co_return std::make_shared<RahmatClient>(url);
            });
    }
    template <class T> std::shared_ptr<T> get(const ServiceDef<T>& def) {
        return runTask(container.get(def));
    }
    void taxIntegration(bool on) {
        container.provide(taxIntegrationEnabledProvider(), std::make_shared<bool>(on));
    }
    // Every message on the container's bus from now on.
    void recordBus() {
        get(eventBusProvider())->listen(&context, [this](const WsMessage& m) {
            messages.push_back(m);
        });
    }
    std::size_t probes(const FakeRahmat& fake) const {
        std::size_t n = 0;
        for (const auto& r : fake.requests())
            n += r.path == "/api/v1/contragents" && r.query.empty() ? 1 : 0;
        return n;
    }

    std::shared_ptr<InMemoryPreferences> prefs;
    ServiceContainer container;
    QObject context;
    std::vector<WsMessage> messages;
};

TEST(FiscalProviders, TheClientIsOnTheFixedLocalAddressAndFollowsTheConfiguration) {
    FiscalShell shell;
    test::LogCapture log("fiscal_providers");
    const auto config = shell.get(fiscalConfigServiceProvider());
    EXPECT_FALSE(config->contragents());
    EXPECT_EQ(config->fiscalUrl(), "http://127.0.0.1:12346");
    const auto client = shell.get(rahmatClientProvider());
    EXPECT_EQ(client->baseUrl(), "http://127.0.0.1:12346");
    EXPECT_EQ(log.messages(LogLevel::Info),
              std::vector<std::string>{"RahmatClient boot @ http://127.0.0.1:12346"});
    const auto shifts = shell.get(shiftManagerProvider());
    const auto actions = shell.get(fiscalContragentsActionsProvider());

    // The same objects until an input is rebuilt.
    EXPECT_EQ(shell.get(rahmatClientProvider()), client);
    EXPECT_EQ(shell.get(shiftManagerProvider()), shifts);

    shell.container.invalidate(rahmatClientProvider());
    EXPECT_NE(shell.get(rahmatClientProvider()), client);
    EXPECT_NE(shell.get(shiftManagerProvider()), shifts);
    EXPECT_EQ(shell.get(fiscalConfigServiceProvider()), config);

    shell.container.invalidate(fiscalConfigServiceProvider());
    EXPECT_NE(shell.get(fiscalConfigServiceProvider()), config);
    EXPECT_EQ(shell.get(fiscalContragentsActionsProvider()), actions);
}

TEST(FiscalProviders, TheShiftManagerKnowsTheShiftKeptInThePreferences) {
    FiscalShell shell({{ShiftManager::kOpenShiftKey,
                        std::string(R"({"shiftId":"SH-9","terminalId":"UZ1","openTime":"t",)"
                                    R"("fiscalSn":"FS"})")}});
    const auto shifts = shell.get(shiftManagerProvider());
    ASSERT_TRUE(shifts->currentShift());
    EXPECT_EQ(shifts->currentShift()->shiftId, "SH-9");
}

TEST(FiscalProviders, TheOperatorsRefreshReachesTheModuleAndTheConfiguration) {
    FakeRahmat fake;
    FiscalShell shell;
    shell.talkTo(fake);
    const auto actions = shell.get(fiscalContragentsActionsProvider());
    int announced = 0;
    QObject::connect(actions.get(), &FiscalContragentsActions::refreshed,
                     [&announced] { ++announced; });

    fake.scriptContragents({FakeRahmatAnswer::text(500, "boom")});
    EXPECT_FALSE(runTask(actions->refresh()));
    EXPECT_FALSE(shell.get(fiscalConfigServiceProvider())->contragents());
    EXPECT_EQ(announced, 0);

    const auto identity = runTask(actions->refresh());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->moduleGnkTerminalId, FakeRahmat::kTerminalId);
    EXPECT_EQ(shell.get(fiscalConfigServiceProvider())->contragents(), identity);
    EXPECT_EQ(announced, 1);
    ASSERT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests()[1].path, "/api/v1/contragents");
    EXPECT_EQ(fake.requests()[1].query, "refresh=1");

    // The shift manager of the container opens with the identity just refreshed.
    ASSERT_TRUE(runTask(shell.get(shiftManagerProvider())->openShift("Ali")).success);
    EXPECT_EQ(fake.operations().back()["module_gnk_terminalid"], FakeRahmat::kTerminalId);
    EXPECT_EQ(shell.prefs->contains(ShiftManager::kOpenShiftKey), true);
}

// The block state of the container follows the probe of the container and announces each flip
// on the container's bus.
TEST(FiscalProviders, TheBlockStateFollowsTheProbe) {
    FakeRahmat fake;
    FiscalShell shell;
    shell.talkTo(fake);
    shell.taxIntegration(true);
    shell.recordBus();
    const auto state = shell.get(fiscalBlockStateProvider());
    EXPECT_TRUE(state->mandatory());
    ASSERT_TRUE(test::spinUntil([&] { return shell.probes(fake) == 1; }));
    ASSERT_TRUE(test::spinUntil(
        [&] { return shell.get(fiscalConfigServiceProvider())->contragents().has_value(); }));
    EXPECT_FALSE(state->status(0).blocked);

    fake.stop();
    const auto probe = shell.container.peek(fiscalReachabilityProvider());
    ASSERT_TRUE(probe);
    probe->restart();
    ASSERT_TRUE(test::spinUntil([&] { return state->status(0).blocked; }));
    EXPECT_EQ(state->status(0).reason, FiscalBlockReason::moduleOffline);
    ASSERT_TRUE(test::spinUntil([&] { return shell.messages.size() == 1; }));
    EXPECT_EQ(shell.messages[0].type, "fiscal.blocked");
    EXPECT_EQ(shell.get(fiscalBlockStateProvider()), state);
}

// The operator refreshed the module's identity: the probe looks again at once instead of 15 s
// later.
TEST(FiscalProviders, ARefreshOfTheIdentityRestartsTheProbe) {
    FakeRahmat fake;
    FiscalShell shell;
    shell.talkTo(fake);
    shell.taxIntegration(true);
    const auto state = shell.get(fiscalBlockStateProvider());
    ASSERT_TRUE(test::spinUntil([&] {
        const auto probe = shell.container.peek(fiscalReachabilityProvider());
        return probe && probe->last().has_value();
    }));
    ASSERT_TRUE(runTask(shell.get(fiscalContragentsActionsProvider())->refresh()));
    ASSERT_TRUE(test::spinUntil([&] { return shell.probes(fake) == 2; }, 10000));
}

TEST(FiscalProviders, WithTheTaxIntegrationOffNothingIsAskedOrBlocked) {
    FakeRahmat fake;
    FiscalShell shell(
        {{FiscalBlockState::kManualBlockKey,
          std::string(R"({"error":"Xotira to'la","at":"2024-05-01T10:00:00.000"})")}});
    shell.talkTo(fake);
    shell.taxIntegration(false);
    const auto state = shell.get(fiscalBlockStateProvider());
    test::spinFor(200);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(state->status(0).blocked);
    EXPECT_FALSE(state->mandatory());
    // The kept block is loaded all the same: it holds once the integration is on.
    ASSERT_TRUE(state->manualBlock());
    EXPECT_EQ(state->manualBlock()->error, "Xotira to'la");
}

}  // namespace
}  // namespace kelmor
