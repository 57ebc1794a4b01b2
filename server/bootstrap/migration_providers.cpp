/*
 * Defines how the container builds the services of the import and hands out a factory for its
 * screen. Each accessor returns a reference to one static definition, made on the first call, so
 * the whole program names a service by the same object. The screen starts nothing by itself here:
 * its actions go back to the container when called, first for the data set, then for the service
 * that plans and executes the import. These actions hold a plain pointer, so the container must
 * outlive the screen.
 */
#include "server/bootstrap/migration_providers.h"

#include "api_client/src/endpoints/back_office_write_endpoint.h"
#include "api_client/src/endpoints/menu_endpoint.h"
#include "api_client/src/endpoints/place_endpoint.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/features/migration/migration_service.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/migration_screen.h"

namespace kelmor {

const ServiceDef<LegacyLocator>& legacyLocatorProvider() {
    static const ServiceDef<LegacyLocator> def(
        "legacyLocator", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<LegacyLocator>> {
            co_return std::make_shared<LegacyLocator>();
        });
    return def;
}

const ServiceDef<bool>& migrationOfferProvider() {
    static const ServiceDef<bool> def(
        "migrationOffer", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<bool>> {
            // The locator's value is not used. Watching it ties the offer to it, so that a rebuilt
            // locator has the offer built again.
            co_await scope.watch(legacyLocatorProvider());
            // Nothing tells when to offer an import of data that is never found.
            co_return std::make_shared<bool>(false);
        });
    return def;
}

const ServiceDef<LegacyDataset>& legacyDatasetProvider() {
    static const ServiceDef<LegacyDataset> def(
        "legacyDataset", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<LegacyDataset>> {
            co_await scope.watch(legacyLocatorProvider());
            // A default-made data set, whatever the locator holds; the watch above only adds the
            // dependency.
            co_return std::make_shared<LegacyDataset>();
        });
    return def;
}

const ServiceDef<PrefsMigrationProgressStore>& migrationProgressStoreProvider() {
    static const ServiceDef<PrefsMigrationProgressStore> def(
        "migrationProgressStore",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<PrefsMigrationProgressStore>> {
            co_return std::make_shared<PrefsMigrationProgressStore>(
                co_await scope.watch(prefsProvider()));
        });
    return def;
}

const ServiceDef<MigrationService>& migrationServiceProvider() {
    static const ServiceDef<MigrationService> def(
        "migrationService",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<MigrationService>> {
            auto client = co_await scope.watch(cloudClientProvider());
            // Watched, not just read: the branch id is copied into the service below, so only a
            // rebuild can bring in another branch.
            auto config = co_await scope.watch(serverConfigProvider());
            auto progress = co_await scope.watch(migrationProgressStoreProvider());
            // The lookup's two endpoints and the write endpoint below share one client, so a
            // rebuild of the client replaces all three together.
            auto lookup = std::make_shared<CloudMigrationLookup>(
                std::make_shared<MenuEndpoint>(client, MenuEndpoint::kBasePath),
                std::make_shared<PlaceEndpoint>(client, "/api/v1/pos"));
            // Without a selected branch the build does not fail: the service gets the fallback
            // text in place of an id.
            co_return std::make_shared<MigrationService>(
                std::make_shared<BackOfficeWriteEndpoint>(client), config->branchId.value_or(""),
                MigrationMapper{}, std::move(progress), std::move(lookup));
        });
    return def;
}

namespace {

QCoro::Task<LegacyDataset> readLegacyDataset(ServiceContainer* container) {
    std::shared_ptr<LegacyDataset> cached = co_await container->get(legacyDatasetProvider());
    // A copy: the container keeps its dataset for the next read.
    LegacyDataset dataset = *cached;
    co_return dataset;
}

// The data and the callback come by value because the coroutine suspends before it uses them;
// references could dangle by then.
QCoro::Task<MigrationReport> runMigration(ServiceContainer* container, LegacyDataset data,
                                          std::function<void(const std::string&)> progress) {
    // The local pointer keeps this service alive until the import ends, even if a configuration
    // change makes the container drop it halfway.
    std::shared_ptr<MigrationService> service = co_await container->get(migrationServiceProvider());
    // The plan is complete before execute starts, and is then moved into it. The caller's data set
    // is not touched, since this coroutine works on its own copy.
    MigrationPlan plan = service->buildPlan(data);
    co_return co_await service->execute(std::move(plan), std::move(progress));
}

}  // namespace

std::function<QWidget*(std::function<void()> done)>
migrationScreenMaker(ServiceContainer& container) {
    ServiceContainer* owner = &container;
    return [owner](std::function<void()> done) -> QWidget* {
        ui::MigrationScreenActions actions;
        actions.dataset = [owner] { return readLegacyDataset(owner); };
        actions.run = [owner](LegacyDataset data,
                              std::function<void(const std::string&)> progress) {
            return runMigration(owner, std::move(data), std::move(progress));
        };
        actions.texts = [owner]() -> const ServerLocalizations& {
            // Static because the lambda returns a reference, which must stay valid after the call.
            static const ServerLocalizationsUz fallback;
            // The texts are needed at once, so this only looks at what is already built and cannot
            // wait for a build. Before the locale controller exists, the Uzbek texts are used.
            auto locale = owner->peek(localeControllerProvider());
            return locale ? locale->localizations()
                          : static_cast<const ServerLocalizations&>(fallback);
        };
        // Made without a parent: whoever calls the factory takes the widget over.
        return new ui::MigrationScreen(std::move(actions), std::move(done));
    };
}

}  // namespace kelmor
