// The import of an older installation's data, offered right after a sign-in. Inactive in this
// system: the locator finds nothing, so the offer is always false and the data set empty.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/features/migration/legacy_data.h"

#include <functional>

class QWidget;

namespace kelmor {

class MigrationService;
class PrefsMigrationProgressStore;

const ServiceDef<LegacyLocator>& legacyLocatorProvider();
// Whether the import is offered: never, while the locator finds nothing.
const ServiceDef<bool>& migrationOfferProvider();
const ServiceDef<LegacyDataset>& legacyDatasetProvider();
// The import's progress in the platform preferences store.
const ServiceDef<PrefsMigrationProgressStore>& migrationProgressStoreProvider();
// The import over the cloud client and the selected branch; rebuilt with the configuration.
const ServiceDef<MigrationService>& migrationServiceProvider();

// Makes the import screen for the boot gate, bound to the services above.
std::function<QWidget*(std::function<void()> done)>
migrationScreenMaker(ServiceContainer& container);

}  // namespace kelmor
