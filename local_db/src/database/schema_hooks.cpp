/*
 * Ties the opening's two steps to the functions that do them, handing the creation the full table
 * list and the upgrade the stored version.
 */
#include "local_db/src/database/schema_hooks.h"

#include "local_db/src/database/all_tables.h"
#include "local_db/src/database/schema_creation.h"
#include "local_db/src/database/schema_upgrade.h"

namespace kelmor::db {

SchemaHooks appSchemaHooks() {
    SchemaHooks hooks;
    hooks.create = [](Db& db) { createSchema(db, allTables()); };
    hooks.upgrade = [](Db& db, int storedVersion) { upgradeSchema(db, storedVersion); };
    return hooks;
}

}  // namespace kelmor::db
