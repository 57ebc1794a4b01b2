#include "local_db/src/database/schema_hooks.h"

#include "local_db/src/database/all_tables.h"
#include "local_db/src/database/schema_creation.h"

namespace kelmor::db {

SchemaHooks appSchemaHooks() {
    SchemaHooks hooks;
    hooks.create = [](Db& db) { createSchema(db, allTables()); };
    // The upgrade steps are not part of this build yet: the opening stamps no version it has
    // not produced.
    return hooks;
}

}  // namespace kelmor::db
