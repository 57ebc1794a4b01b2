/*
 * Builds the update scheduler, the update port and the locale controller through the service
 * container, as the server would, and checks them against a fake cloud and in-memory stores. Each
 * test makes its own Shell, which fills in the providers the others depend on, and then asks the
 * container for the service. Two tests invalidate the configuration to see what a reload replaces:
 * the scheduler is stopped and built anew, the locale controller stays the same object.
 */
#include "server/bootstrap/updater_providers.h"

#include "platform/app_version.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "platform/unsupported_update_framework.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/l10n/server_localizations.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"

#include <gtest/gtest.h>

namespace kelmor {
namespace {

using test::FakeAnswer;
using test::runTask;
using test::spinUntil;

constexpr const char* kVersionsPath = "/api/v1/public/updates/server/macos/versions";

class FixedVersion final : public AppVersion {
public:
    explicit FixedVersion(std::string v) : v_(std::move(v)) {}
    std::string version() const override { return v_; }
    std::string buildNumber() const override { return "1"; }

private:
    std::string v_;
};

struct Shell {
    // The default running version, 1.2.0, is the one the offered versions are compared with.
    explicit Shell(const std::string& cloudUrl, std::string running = "1.2.0") {
        usePlatformStores(container, prefs, std::make_shared<InMemorySecureStorage>());
        // The URL is captured by value because the factory runs again after an invalidation, when
        // the constructor's argument is long gone.
        container.override<ServerConfig>(
            serverConfigProvider(),
            [cloudUrl](ServiceScope&) -> QCoro::Task<std::shared_ptr<ServerConfig>> {
                auto config = std::make_shared<ServerConfig>();
                config->cloudBaseUrl = cloudUrl;
                co_return config;
            });
        container.provide<AppVersion>(appVersionProvider(),
                                      std::make_shared<FixedVersion>(std::move(running)));
    }
    // Disposes the container while the stores its services use still exist.
    ~Shell() { container.dispose(); }

    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
    ServiceContainer container;
};

// The scheduler, as the container builds it, checks the configured cloud's feed at once and
// again, from the initial state, after a configuration reload.
TEST(UpdaterProviders, SchedulerChecksTheFeedAndIsRebuiltByAReload) {
    test::FakeCloud cloud;
    // 1.10.0 is newer than 1.2.0 only when the parts are compared as numbers (10 > 2); compared as
    // text it would sort below and no update would be offered.
    cloud.script("GET", kVersionsPath,
                 {FakeAnswer::json(200, R"([{"version":"1.2.0"},{"version":"1.10.0"}])")});
    Shell shell(cloud.baseUrl());
    auto scheduler = runTask(shell.container.get(updaterSchedulerProvider()));
    ASSERT_TRUE(scheduler->isStarted());
    ASSERT_TRUE(spinUntil([&] { return scheduler->state().phase == UpdatePhase::readyToApply; }));
    EXPECT_EQ(scheduler->state().version, "1.10.0");

    shell.container.invalidate(serverConfigProvider());
    // Checked before the scheduler is asked for again: the invalidation itself has to stop it. The
    // pointer held here keeps the old object alive, so it can still be asked, and its address
    // cannot be reused by the rebuilt one compared below.
    EXPECT_FALSE(scheduler->isStarted());  // the old one was stopped
    auto rebuilt = runTask(shell.container.get(updaterSchedulerProvider()));
    ASSERT_NE(rebuilt, scheduler);
    ASSERT_TRUE(spinUntil([&] { return rebuilt->state().phase == UpdatePhase::readyToApply; }));
    // One request from each scheduler: the rebuilt one reached readyToApply through a check of its
    // own, not through state taken over from the old one.
    EXPECT_EQ(cloud.requestsTo("GET", kVersionsPath).size(), 2u);
}

TEST(UpdaterProviders, PortRefusesToApplyOnThisPlatform) {
    Shell shell("http://127.0.0.1:9");
    auto port = runTask(shell.container.get(updaterPortProvider()));
    try {
        runTask(port->applyAndRestart());
        ADD_FAILURE() << "applied";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), UnsupportedUpdateFramework::kNotSupported);
    }
}

TEST(UpdaterProviders, LocaleControllerReadsAndKeepsTheStoredChoice) {
    Shell shell("http://127.0.0.1:9");
    // Stored before the controller is first asked for, so that its initial read finds the choice;
    // loaded() is then awaited before the texts are used.
    runTask(shell.prefs->setString(config_keys::kLocale, "uz_Cyrl"));
    auto controller = runTask(shell.container.get(localeControllerProvider()));
    runTask(controller->loaded());
    EXPECT_EQ(controller->localizations().roleLabel("cook"), "Ошпаз");

    // The empty parts of the locale leave no separators behind: the stored text is plain "ru".
    runTask(controller->setLocale({"ru", "", ""}));
    EXPECT_EQ(shell.prefs->getString(config_keys::kLocale), "ru");
    // A configuration reload keeps the same controller.
    shell.container.invalidate(serverConfigProvider());
    EXPECT_EQ(runTask(shell.container.get(localeControllerProvider())), controller);
}

}  // namespace
}  // namespace kelmor
