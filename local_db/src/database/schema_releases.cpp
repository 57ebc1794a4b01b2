/*
 * Scans the ascending release table for the first entry that reaches the version; a compile-time
 * check keeps its last entry equal to kSchemaVersion.
 */
#include "local_db/src/database/schema_releases.h"

namespace kelmor::db {

static_assert(kSchemaReleases.back().upToSchemaVersion == kSchemaVersion,
              "a new schema version needs its entry in kSchemaReleases");

std::optional<std::string> firstAppVersionWithSchema(int schemaVersion) {
    if (schemaVersion < 1) return std::nullopt;
    for (const SchemaRelease& release : kSchemaReleases) {
        if (schemaVersion <= release.upToSchemaVersion) return std::string(release.appVersion);
    }
    return std::nullopt;
}

}  // namespace kelmor::db
