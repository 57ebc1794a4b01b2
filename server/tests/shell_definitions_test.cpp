// The shell's small service definitions: the tax integration switch as the auth service has it,
// the running version that never fails, and the uptime ticks.
#include "platform/app_version.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/core/services/uptime_ticker.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kelmor;
using test::runTask;

namespace {

// Only the profile matters here; the session calls do nothing. Assigning held changes what
// profile() returns without telling anyone, which is how a silent refresh inside a session is
// imitated.
class FakeAuth final : public AuthService {
public:
    std::optional<ProfileDto> held;
    QCoro::Task<void> login(std::string, std::string) override { co_return; }
    QCoro::Task<bool> refresh() override { co_return false; }
    QCoro::Task<void> logout() override { co_return; }
    std::optional<ProfileDto> profile() const override { return held; }
};

// Without a flag the profile still has an id but taxIntegrationEnabled keeps its default, so
// "signed in, flag not given" stays a different case from "flag off".
std::optional<ProfileDto> profileWithTax(std::optional<bool> flag) {
    ProfileDto p;
    p.id = "u-1";
    if (flag) p.taxIntegrationEnabled = *flag;
    return p;
}

}  // namespace

TEST(ShellDefinitions, TheTaxSwitchReadsTheHeldProfile) {
    struct Case {
        const char* name;
        bool authFails;
        std::optional<ProfileDto> profile;
        bool expected;
    };
    const std::vector<Case> cases{
        {"auth service failed", true, std::nullopt, false},
        {"signed out", false, std::nullopt, false},
        {"profile without the flag", false, profileWithTax(std::nullopt), false},
        {"flag off", false, profileWithTax(false), false},
        {"flag on", false, profileWithTax(true), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceContainer container;
        auto auth = std::make_shared<FakeAuth>();
        auth->held = c.profile;
        // Copied to a local so that the builder captures a plain bool by value and does not refer
        // to the loop's case.
        const bool fails = c.authFails;
        container.override<AuthService>(
            authServiceProvider(),
            [auth, fails](ServiceScope&) -> QCoro::Task<std::shared_ptr<AuthService>> {
                // The failure arises while the auth service is built. The switch has to turn it
                // into false: an exception passed on would come out of runTask below and fail the
                // test.
                if (fails) throw std::runtime_error("no cloud");
                co_return auth;
            });
        EXPECT_EQ(*runTask(container.get(taxIntegrationEnabledProvider())), c.expected);
    }
}

TEST(ShellDefinitions, TheTaxSwitchFollowsOnlyARebuiltAuthService) {
    ServiceContainer container;
    auto auth = std::make_shared<FakeAuth>();
    // provide hands out this same object after a rebuild as well, so the change seen at the end
    // comes from reading the profile again and not from a different service.
    container.provide<AuthService>(authServiceProvider(), auth);
    EXPECT_FALSE(*runTask(container.get(taxIntegrationEnabledProvider())));

    // A profile refreshed inside the same session does not change it...
    auth->held = profileWithTax(true);
    // The switch was built while held was empty, and its kept value is answered without another
    // look at the profile.
    EXPECT_FALSE(*runTask(container.get(taxIntegrationEnabledProvider())));
    // ...a rebuilt session does.
    container.invalidate(authServiceProvider());
    EXPECT_TRUE(*runTask(container.get(taxIntegrationEnabledProvider())));
}

TEST(ShellDefinitions, AVersionThePlatformCannotTellIsEmpty) {
    class Broken final : public AppVersion {
    public:
        // The service itself builds without trouble and throws only when asked for the version, so
        // the current-version definition has to catch the error around that call and give an empty
        // string.
        std::string version() const override { throw std::runtime_error("no bundle"); }
        std::string buildNumber() const override { return ""; }
    };
    ServiceContainer container;
    container.provide<AppVersion>(appVersionProvider(), std::make_shared<Broken>());
    EXPECT_EQ(*runTask(container.get(currentAppVersionProvider())), "");
}

TEST(ShellDefinitions, TheUptimeTickerTicksUntilDisposed) {
    ServiceContainer container;
    // The pointer is held for the whole test, so the ticker still exists after the container is
    // disposed and can be asked whether it stopped.
    auto ticker = runTask(container.get(uptimeTickerProvider()));
    const DateTime first = ticker->latest();
    int ticks = 0;
    QObject::connect(ticker.get(), &UptimeTicker::ticked, [&](const DateTime&) { ++ticks; });
    // Spins for up to 3000 ms and ends at the first tick; latest() must have moved on from the
    // time read before the connection.
    EXPECT_TRUE(test::spinUntil([&] { return ticks >= 1; }, 3000));
    EXPECT_GT(ticker->latest().micros, first.micros);
    container.dispose();
    EXPECT_FALSE(ticker->isTicking());
}
