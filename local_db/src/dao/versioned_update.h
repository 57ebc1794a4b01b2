// Optimistic concurrency towards the terminals: a write that names the version its sender
// last saw. Shared by the versioned tables (orders, restaurant_tables).
#pragma once

#include "local_db/src/dao/state_error.h"
#include "local_db/src/dao/version_conflict.h"
#include "local_db/src/sqlite/db.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor::db {

// How a versioned table names its rows in errors.
struct VersionedEntity {
    const char* conflictName;  // in VersionConflict: "order"
    const char* messageName;   // in "Order X not found"
};

// The version column of the row `id`, whatever its deleted flag; nothing when no row has the id.
template <class Table> std::optional<std::int64_t> storedVersion(Db& db, std::string_view id) {
    static const std::string sql =
        "SELECT \"version\" FROM \"" + Table::name() + "\" WHERE \"id\" = ?";
    Statement st = db.query(sql, id);
    if (!st.step()) return std::nullopt;
    return st.int64At(0);
}

// Updates the row `id` with the present members of `values` and version = stored + 1, and
// returns the new version. A missing row raises StateError "<Name> <id> not found"; another
// stored version raises VersionConflict; nothing is written then. Members absent from values
// keep their stored values. Runs in its own transaction (a savepoint inside the caller's).
template <class Table>
std::int64_t updateWithVersion(Db& db, const VersionedEntity& entity, const std::string& id,
                               std::int64_t expected, typename Table::Companion values) {
    return db.transaction([&](Db& c) {
        const std::optional<std::int64_t> stored = storedVersion<Table>(c, id);
        if (!stored) throw StateError(std::string(entity.messageName) + " " + id + " not found");
        if (*stored != expected) throw VersionConflict(entity.conflictName, id, expected, *stored);
        values.version = *stored + 1;
        Table::updateByKey(c, values, id);
        return *stored + 1;
    });
}

}  // namespace kelmor::db
