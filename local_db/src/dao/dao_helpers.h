// Conventions every data-access class shares, written once over the table layer:
//
// - Read-then-write: run the read and the write inside db.transaction(...). At the outermost
//   level that is BEGIN ... COMMIT; inside a caller's transaction it is a savepoint, so the
//   operation is atomic on its own and still commits or rolls back with its caller.
// - Soft deletion: list, count and report queries filter "deleted = 0"; a read by key does
//   not. Writing a whole row again (insert or replace) stores deleted = 0.
// - Lists of ids are bound, never spliced: "id IN (SELECT value FROM json_each(?))" with the
//   list as one JSON array (idListJson). An empty list runs no query.
// - Times are bound as whole seconds (Statement::bind drops the fraction).
//
// Table is a table type declared with KELMOR_TABLE whose key is the text column "id".
#pragma once

#include "core/utils/date_time.h"
#include "local_db/src/sqlite/db.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelmor::db {

// The condition text that matches a key in a bound id list: append it to a column name and
// bind idListJson(ids) to its one parameter.
inline constexpr std::string_view kInIdList = " IN (SELECT value FROM json_each(?))";
inline constexpr std::string_view kNotInIdList = " NOT IN (SELECT value FROM json_each(?))";

// The ids as one JSON array text, the value bound to kInIdList's parameter.
std::string idListJson(const std::vector<std::string>& ids);

// Rows that the cloud has not acknowledged in any way: not deleted, not synced and without a
// cloud sequence number. Lists of them are read oldest first, kUnpushedBatch rows at most.
inline constexpr std::string_view kUnpushedCondition =
    "\"deleted\" = 0 AND \"synced_at\" IS NULL AND \"cloud_lsn\" IS NULL";
inline constexpr int kUnpushedBatch = 500;

// Marks deleted every row not yet deleted whose id is not in keep, also writing the present
// members of `also` (an updated_at, say); returns the rows changed. An empty keep writes
// nothing and returns 0: an empty list from the cloud never empties a local table.
template <class Table>
int softDeleteMissing(Db& db, const std::vector<std::string>& keep,
                      typename Table::Companion also = {}) {
    if (keep.empty()) return 0;
    also.deleted = true;
    static const std::string where = "\"deleted\" = 0 AND \"id\"" + std::string(kNotInIdList);
    return Table::update(db, also, where, idListJson(keep));
}

// The rows a clause selects, each turned into its record by mapRow.
template <class Table, class MapRow, class... Args>
auto selectMapped(Db& db, MapRow mapRow, std::string_view clause, const Args&... args) {
    std::vector<std::invoke_result_t<MapRow&, const typename Table::Row&>> records;
    for (const auto& row : Table::select(db, clause, args...))
        records.push_back(mapRow(row));
    return records;
}

// The row with that key turned into its record by mapRow; none when there is no such row.
template <class Table, class MapRow, class... Key>
auto findMapped(Db& db, MapRow mapRow, const Key&... key)
    -> std::optional<std::invoke_result_t<MapRow&, const typename Table::Row&>> {
    const std::optional<typename Table::Row> row = Table::findByKey(db, key...);
    if (!row) return std::nullopt;
    return mapRow(*row);
}

// synced_at = at: the cloud accepted the row. An unknown id changes nothing.
template <class Table> void markSynced(Db& db, std::string_view id, const DateTime& at) {
    typename Table::Companion values;
    values.syncedAt = at;
    Table::updateByKey(db, values, id);
}

// cloud_lsn = n whatever it held: the cloud's sequence number for the row. An unknown id
// changes nothing.
template <class Table> void markCloudLsn(Db& db, std::string_view id, std::int64_t n) {
    typename Table::Companion values;
    values.cloudLsn = n;
    Table::updateByKey(db, values, id);
}

}  // namespace kelmor::db
