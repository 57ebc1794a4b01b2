/*
 * Builds the updater's services and the locale controller on demand, each from a definition held
 * in a function-local static, so that repeated calls return the same object. A configuration
 * reload travels along the watched services: the configuration gives a new feed client, and that
 * client gives a new scheduler. The running version is read instead of watched, and the locale
 * controller depends on nothing through its scope, so a reload leaves it in place.
 */
#include "server/bootstrap/updater_providers.h"

#include "platform/app_version.h"
#include "platform/preferences.h"
#include "platform/unsupported_update_framework.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config.h"
#include "updater/release_check.h"
#include "updater/update_framework_adapter.h"

#include <QCoreApplication>

namespace kelmor {

namespace {
class QtAppVersion final : public AppVersion {
public:
    std::string version() const override {
        return QCoreApplication::applicationVersion().toStdString();
    }
    std::string buildNumber() const override { return ""; }
};
}  // namespace

const ServiceDef<UpdateFramework>& updateFrameworkProvider() {
    static const ServiceDef<UpdateFramework> def(
        "updateFramework", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<UpdateFramework>> {
            co_return std::make_shared<UnsupportedUpdateFramework>();
        });
    return def;
}

const ServiceDef<AppVersion>& appVersionProvider() {
    static const ServiceDef<AppVersion> def(
        "appVersion", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<AppVersion>> {
            co_return std::make_shared<QtAppVersion>();
        });
    return def;
}

const ServiceDef<std::string>& currentAppVersionProvider() {
    static const ServiceDef<std::string> def(
        "currentAppVersion", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<std::string>> {
            std::string version;
            try {
                // Both a failed build of the version service and a throwing version() end in the
                // catch below, so whoever asks for this text gets an empty string instead of an
                // exception.
                version = (co_await scope.read(appVersionProvider()))->version();
            } catch (...) {
                version.clear();
            }
            co_return std::make_shared<std::string>(std::move(version));
        });
    return def;
}

const ServiceDef<UpdaterPort>& updaterPortProvider() {
    static const ServiceDef<UpdaterPort> def(
        "updaterPort", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<UpdaterPort>> {
            co_return std::make_shared<UpdateFrameworkAdapter>(
                co_await scope.watch(updateFrameworkProvider()));
        });
    return def;
}

const ServiceDef<ReleaseApi>& releaseApiProvider() {
    static const ServiceDef<ReleaseApi> def(
        "releaseApi", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ReleaseApi>> {
            // The client receives the address once, at construction. A changed cloudBaseUrl
            // therefore takes effect through a new client, which is why the configuration is
            // watched here.
            auto config = co_await scope.watch(serverConfigProvider());
            co_return std::make_shared<ReleaseApi>(config->cloudBaseUrl);
        });
    return def;
}

const ServiceDef<UpdaterScheduler>& updaterSchedulerProvider() {
    static const ServiceDef<UpdaterScheduler> def(
        "updaterScheduler",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<UpdaterScheduler>> {
            auto api = co_await scope.watch(releaseApiProvider());
            std::shared_ptr<AppVersion> running = co_await scope.read(appVersionProvider());
            auto scheduler = std::make_shared<UpdaterScheduler>(
                makeReleaseCheck(std::move(api), [running] { return running->version(); }));
            // The handler owns a reference too, so the scheduler still exists when disposal stops
            // it. Without the stop, a replaced scheduler could go on checking beside its
            // successor.
            scope.onDispose([scheduler] { scheduler->stop(); });
            scheduler->start();
            co_return scheduler;
        });
    return def;
}

const ServiceDef<LocaleController>& localeControllerProvider() {
    static const ServiceDef<LocaleController> def(
        "localeController",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<LocaleController>> {
            // The container outlives the controller it owns.
            ServiceContainer* container = &scope.container();
            co_return std::make_shared<LocaleController>(
                [container] { return container->get(prefsProvider()); });
        });
    return def;
}

}  // namespace kelmor
