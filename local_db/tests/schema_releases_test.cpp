/*
 * Checks that the list of app releases ascends by schema version, reaches the current one, and
 * answers lookups for known versions while giving nothing outside them.
 */
#include "local_db/src/database/schema_releases.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmor::db {
namespace {

TEST(SchemaReleases, EverySchemaVersionOfThisBuildHasItsFirstRelease) {
    int previous = 0;
    for (const SchemaRelease& release : kSchemaReleases) {
        SCOPED_TRACE(release.appVersion);
        EXPECT_GT(release.upToSchemaVersion, previous) << "not ascending";
        EXPECT_NE(std::string(release.appVersion), "");
        previous = release.upToSchemaVersion;
    }
    // The last bound must equal kSchemaVersion, so raising the schema version without a release
    // entry fails here.
    EXPECT_EQ(previous, kSchemaVersion);
    for (int version = 1; version <= kSchemaVersion; ++version) {
        SCOPED_TRACE(version);
        EXPECT_TRUE(firstAppVersionWithSchema(version).has_value());
    }
}

TEST(SchemaReleases, VersionsNoEntryCoversHaveNoRelease) {
    for (int version : {0, -1, kSchemaVersion + 1}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(firstAppVersionWithSchema(version), std::nullopt);
    }
}

}  // namespace
}  // namespace kelmor::db
