// The import of an older installation's rooms, tables and categories into the cloud back office.
// Each room is created once: its idempotency key is fixed by the branch and the old data's key,
// and the id it got is kept, so a repeated run reports it as imported and creates nothing.
#pragma once

#include "server/features/migration/cloud_migration_lookup.h"
#include "server/features/migration/migration_mapper.h"
#include "server/features/migration/prefs_migration_progress_store.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <string>

namespace kelmor {

class BackOfficeWriteEndpoint;

class MigrationService {
public:
    // The old data's key of the one room.
    static constexpr const char* kRoomKey = "umumiy";

    MigrationService(std::shared_ptr<BackOfficeWriteEndpoint> backOffice, std::string branchId,
                     MigrationMapper mapper, std::shared_ptr<PrefsMigrationProgressStore> progress,
                     std::shared_ptr<CloudMigrationLookup> lookup);

    MigrationPlan buildPlan(const LegacyDataset& data) const;
    // Runs the plan; each progress line (Uzbek) goes to `progress`. A failed room creation is an
    // error line of the report and the next unit goes on; any other failure is raised.
    // "migration.completed" is set only after a run without errors.
    QCoro::Task<MigrationReport> execute(MigrationPlan plan,
                                         std::function<void(const std::string&)> progress);

private:
    std::shared_ptr<BackOfficeWriteEndpoint> backOffice_;
    std::string branchId_;
    MigrationMapper mapper_;
    std::shared_ptr<PrefsMigrationProgressStore> progress_;
    std::shared_ptr<CloudMigrationLookup> lookup_;
};

}  // namespace kelmor
