// The schema steps that the opening of the database runs: creating the schema of a new file
// and upgrading an older one. The opening owns the order, the pragmas and the version checks;
// these steps own the tables and indexes.
#pragma once

#include <functional>

namespace kelmor::db {

class Db;

// The schema version this build writes and understands.
inline constexpr int kSchemaVersion = 38;

struct SchemaHooks {
    // Creates the whole schema in a file whose stored version is 0. When absent, a new file is
    // left as it is, at version 0, so that a later build can still create it.
    std::function<void(Db&)> create;
    // Brings a file from the stored version (1 to kSchemaVersion - 1) to kSchemaVersion. When
    // absent, an older file is left at its version.
    std::function<void(Db&, int storedVersion)> upgrade;
};

// The steps this build ships.
SchemaHooks appSchemaHooks();

}  // namespace kelmor::db
