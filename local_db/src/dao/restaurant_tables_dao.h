// The dining tables of the floor plan with their live occupancy: RestaurantTable records kept in
// restaurant_tables (the record's JSON in raw_json, its "roomId" never null) beside the columns
// that lists sort and filter on. Occupancy changes go through versioned updates; the cloud's
// layout is merged without touching local occupancy. Stateless: methods run on the database
// worker with the connection the closure received.
#pragma once

#include "core/models/restaurant_table.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

class RestaurantTablesDao {
public:
    // ---- reads; a read by id ignores the deleted flag ----
    std::optional<RestaurantTable> findById(Db& db, std::string_view id) const;
    std::optional<std::int64_t> currentVersion(Db& db, std::string_view id) const;
    // Tables not deleted, by number then id.
    std::vector<RestaurantTable> listAll(Db& db) const;
    // The stored JSON texts, unread, in the order of listAll: the table list answers them
    // joined as they are. A non-empty room id keeps the tables whose room_id or section is it.
    std::vector<std::string> listAllJson(Db& db,
                                         const std::optional<std::string>& roomId = {}) const;

    // ---- writes ----
    // A remote status change: the whole row is replaced (deleted = 0). The version never goes
    // backwards: an existing row stores max(stored + 1, remoteVersion), a new one remoteVersion,
    // so a terminal holding the old version gets a conflict and a stale echo of the same
    // change cannot pass the receiver's "newer than stored" check again. One transaction.
    void upsert(Db& db, const RestaurantTable& table, std::int64_t remoteVersion = 0) const;
    // The versioned update: returns the new version; StateError "Table <id> not found";
    // VersionConflict when the stored version is not `expectedVersion`. Keeps deleted and
    // cloud_lsn, so a soft-deleted table stays deleted.
    std::int64_t updateWithVersion(Db& db, std::int64_t expectedVersion,
                                   const RestaurantTable& table) const;
    // The cloud's layout for one table, in one transaction. A new table is stored free; an
    // existing one keeps its status, guests, current order, waiter and occupation time, is
    // revived when it was deleted, and keeps its version.
    void syncStructureFromCloud(Db& db, const RestaurantTable& table) const;
    // Soft-deletes every table not yet deleted whose id is not kept; returns the rows changed.
    // An empty set writes nothing: an empty answer from the cloud must not take the whole floor
    // plan away, occupied tables included.
    int markDeletedExcept(Db& db, const std::set<std::string>& keepIds) const;
    // Rewrites raw_json alone in the normalised form (the schema upgrade's one-off rewrite).
    void rewriteRawJson(Db& db, const RestaurantTable& table) const;

    // The record's JSON with a missing or null "roomId" set to its section text (maybe empty).
    static OrderedJson normalizedJson(const RestaurantTable& table);
};

}  // namespace kelmor::db
