// Which release of the program first wrote each schema version. A build older than that release
// refuses a file at that version (it cannot read a newer schema), so no version switch may lead
// to it. A new schema version gets its entry here in the change that introduces it.
#pragma once

#include "local_db/src/database/schema_hooks.h"

#include <array>
#include <optional>
#include <string>

namespace kelmor::db {

struct SchemaRelease {
    // The highest schema version this release introduced; it introduced every version above the
    // previous entry's.
    int upToSchemaVersion;
    const char* appVersion;
};

// Ascending by schema version; the last entry is this build's kSchemaVersion.
inline constexpr std::array kSchemaReleases{
    SchemaRelease{38, "0.1.0"},
};

// The release that first wrote `schemaVersion`; none for a version no entry covers (0 and
// below, or one newer than this build).
std::optional<std::string> firstAppVersionWithSchema(int schemaVersion);

}  // namespace kelmor::db
