/*
 * Keeps each dining table as its JSON text plus the columns that sorting, filtering and versioning
 * need. Writes of a whole record pass through toRow, which normalises the JSON so that it names a
 * room; tableOf makes the same repair when it reads older text. Three write paths treat the
 * version differently: upsert raises it for a remote status change, updateWithVersion demands the
 * expected one, and syncStructureFromCloud leaves an existing one alone. listAllJson skips
 * decoding and hands out the stored texts, which is why the room id has to be right in the JSON
 * itself.
 */
#include "local_db/src/dao/restaurant_tables_dao.h"

#include "core/enums/enum_traits.h"
#include "core/utils/json_parse.h"
#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/dao/versioned_update.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/restaurant_tables_table.h"

#include <algorithm>

namespace kelmor::db {

namespace {

constexpr VersionedEntity kTableEntity{"table", "Table"};

// The id breaks ties between tables of the same number, which keeps the order stable and the same
// for listAll and listAllJson. The leading space matters, because the text is appended straight to
// a condition.
constexpr std::string_view kTableOrder = " ORDER BY number ASC, id ASC";

// A key that is missing and a key that holds null count alike; an empty string counts as a room id
// and is left as it is.
bool lacksRoomId(const OrderedJson& json) {
    const auto it = json.find("roomId");
    return it == json.end() || it->is_null();
}

// The value set of a whole table. version, cloud_lsn and deleted are the table's own and stay
// absent.
RestaurantTablesCompanion toRow(const RestaurantTable& t) {
    return RestaurantTablesCompanion::insert({
        .id = t.id,
        .deviceId = t.deviceId,
        .roomId = t.roomId,
        .number = t.number,
        .section = t.section,
        .status = std::string(enumName(t.status)),
        .currentOrderId = t.currentOrderId,
        .createdAt = t.createdAt,
        .updatedAt = t.updatedAt,
        .syncedAt = t.syncedAt,
        .rawJson = encodeJson(RestaurantTablesDao::normalizedJson(t)),
    });
}

// The record from its JSON. JSON written before the room id was kept there gets it from the
// room_id column, else from the section; nothing else comes from the columns.
RestaurantTable tableOf(const RestaurantTableRow& row) {
    // Parsed here and not through decodeRecord, because the room id has to be put in before
    // fromJson sees the JSON.
    OrderedJson json = parseJsonOrDiscarded(row.rawJson);
    if (json.is_discarded()) throw DecodingError("The stored JSON text is malformed");
    // With room_id NULL and section "Hall" the record gets roomId "Hall"; with room_id "r2" it
    // gets "r2". JSON that is not an object is passed on unchanged for fromJson to judge.
    if (json.is_object() && lacksRoomId(json)) json["roomId"] = row.roomId.value_or(row.section);
    return RestaurantTable::fromJson(json);
}

std::vector<RestaurantTable> fromRows(const std::vector<RestaurantTableRow>& rows) {
    std::vector<RestaurantTable> tables;
    tables.reserve(rows.size());
    for (const RestaurantTableRow& row : rows)
        tables.push_back(tableOf(row));
    return tables;
}

}  // namespace

OrderedJson RestaurantTablesDao::normalizedJson(const RestaurantTable& table) {
    OrderedJson json = table.toJson();
    // Only the section is at hand here, since a record has no separate column value to fall back
    // on as tableOf does.
    if (lacksRoomId(json)) json["roomId"] = table.section;
    return json;
}

std::optional<RestaurantTable> RestaurantTablesDao::findById(Db& db, std::string_view id) const {
    return findMapped<RestaurantTablesTable>(db, tableOf, id);
}

std::optional<std::int64_t> RestaurantTablesDao::currentVersion(Db& db, std::string_view id) const {
    return storedVersion<RestaurantTablesTable>(db, id);
}

std::vector<RestaurantTable> RestaurantTablesDao::listAll(Db& db) const {
    static const std::string clause = "WHERE deleted = 0" + std::string(kTableOrder);
    return fromRows(RestaurantTablesTable::select(db, clause));
}

std::vector<std::string>
RestaurantTablesDao::listAllJson(Db& db, const std::optional<std::string>& roomId) const {
    static const std::string all =
        "SELECT raw_json FROM restaurant_tables WHERE deleted = 0" + std::string(kTableOrder);
    // ?1 stands in both comparisons, so the room id is bound once.
    static const std::string inRoom =
        "SELECT raw_json FROM restaurant_tables WHERE deleted = 0 AND (room_id = ?1 OR section = "
        "?1)" +
        std::string(kTableOrder);
    // An empty room id means no filter, the same as none given.
    const bool byRoom = roomId && !roomId->empty();
    Statement st = byRoom ? db.query(inRoom, *roomId) : db.query(all);
    std::vector<std::string> texts;
    while (st.step())
        texts.push_back(st.textAt(0));
    return texts;
}

void RestaurantTablesDao::upsert(Db& db, const RestaurantTable& table,
                                 std::int64_t remoteVersion) const {
    RestaurantTablesCompanion values = toRow(table);  // encodes before the transaction opens
    db.transaction([&](Db& c) {
        // Read inside the transaction that writes, so no other write can slip in between and make
        // the computed version stale.
        const std::optional<std::int64_t> stored =
            storedVersion<RestaurantTablesTable>(c, table.id);
        // With 7 stored, a remote 5 or 7 gives 8 and a remote 12 gives 12. The + 1 makes even an
        // equal remote version count as a change.
        values.version = stored ? std::max(*stored + 1, remoteVersion) : remoteVersion;
        RestaurantTablesTable::insertOrReplace(c, values);
    });
}

std::int64_t RestaurantTablesDao::updateWithVersion(Db& db, std::int64_t expectedVersion,
                                                    const RestaurantTable& table) const {
    return db::updateWithVersion<RestaurantTablesTable>(db, kTableEntity, table.id, expectedVersion,
                                                        toRow(table));
}

void RestaurantTablesDao::syncStructureFromCloud(Db& db, const RestaurantTable& table) const {
    db.transaction([&](Db& c) {
        // The read uses the transaction's connection, so the occupancy merged below is still the
        // current one when the row is written.
        const std::optional<RestaurantTable> stored = findById(c, table.id);
        if (!stored) {
            // A table the branch has never seen cannot be occupied here yet, whatever the
            // cloud says.
            RestaurantTablesTable::insertOrReplace(
                c, toRow(table.copyWith([](RestaurantTable& t) { t.status = TableStatus::free; })));
            return;
        }
        // The cloud's record is the base and the local occupancy is laid over it, so a layout
        // field that is not listed here follows the cloud.
        const RestaurantTable merged = table.copyWith([&](RestaurantTable& t) {
            t.status = stored->status;
            t.currentGuests = stored->currentGuests;
            t.currentOrderId = stored->currentOrderId;
            t.waiterName = stored->waiterName;
            t.occupiedAt = stored->occupiedAt;
        });
        RestaurantTablesCompanion values = toRow(merged);
        // toRow leaves deleted absent, and an update skips absent members, so reviving a table
        // needs the explicit false. The version is absent too and therefore survives.
        values.deleted = false;
        RestaurantTablesTable::updateByKey(c, values, table.id);
    });
}

int RestaurantTablesDao::markDeletedExcept(Db& db, const std::set<std::string>& keepIds) const {
    // The set has no duplicates already, so it is only copied into the list form that the helper
    // takes.
    return softDeleteMissing<RestaurantTablesTable>(
        db, std::vector<std::string>(keepIds.begin(), keepIds.end()));
}

void RestaurantTablesDao::rewriteRawJson(Db& db, const RestaurantTable& table) const {
    RestaurantTablesCompanion values;
    // With just this member set, the version and updated_at stay as they are, and a terminal
    // holding the current version can still save.
    values.rawJson = encodeJson(normalizedJson(table));
    RestaurantTablesTable::updateByKey(db, values, table.id);
}

}  // namespace kelmor::db
