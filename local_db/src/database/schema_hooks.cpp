#include "local_db/src/database/schema_hooks.h"

namespace kelmor::db {

SchemaHooks appSchemaHooks() {
    // Neither the creation of a new schema nor the upgrade steps are part of this build yet:
    // the opening stamps no version it has not produced.
    return SchemaHooks{};
}

}  // namespace kelmor::db
