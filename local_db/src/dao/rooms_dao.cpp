/*
 * Mirrors the cloud's room list in the local table, each room as JSON text plus columns for
 * filtering and sorting. upsertAll writes the rooms received and markDeletedExcept then hides
 * those no longer listed; the two are separate calls, each with its own write. Reads pick rows by
 * the columns but build the record from the JSON alone.
 */
#include "local_db/src/dao/rooms_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/rooms_table.h"

#include <set>

namespace kelmor::db {

namespace {

// The value set of a whole room; deleted stays absent.
RoomsCompanion toRow(const Room& r) {
    return RoomsCompanion::insert({
        .id = r.id,
        .name = r.name,
        .capacity = r.capacity,
        .displayOrder = r.displayOrder,
        .active = r.active,
        .serviceFeePercent = r.serviceFeePercent,
        .fixedPrice = r.fixedPrice,
        .hourlyPrice = r.hourlyPrice,
        .parentRoomId = r.parentRoomId,
        .createdAt = r.createdAt,
        .updatedAt = r.updatedAt,
        .syncedAt = r.syncedAt,
        .rawJson = encodeRecord(r),
    });
}

Room roomOf(const RoomRow& row) {
    return decodeRecord<Room>(row.rawJson);
}

}  // namespace

std::optional<Room> RoomsDao::findById(Db& db, std::string_view id) const {
    return findMapped<RoomsTable>(db, roomOf, id);
}

std::vector<Room> RoomsDao::listActive(Db& db) const {
    // The name decides between rooms that share a display order.
    return selectMapped<RoomsTable>(
        db, roomOf, "WHERE deleted = 0 AND active = 1 ORDER BY display_order ASC, name ASC");
}

void RoomsDao::upsertAll(Db& db, const std::vector<Room>& rooms) const {
    if (rooms.empty()) return;
    std::vector<RoomsCompanion> values;  // encoded before the transaction opens
    values.reserve(rooms.size());
    for (const Room& room : rooms)
        values.push_back(toRow(room));
    // One transaction for the whole list: a failure at the third room also takes back the first
    // two. If an id occurs twice, the later entry replaces the earlier one.
    db.transaction([&](Db& c) {
        for (const RoomsCompanion& v : values)
            RoomsTable::insertOrReplace(c, v);
    });
}

int RoomsDao::markDeletedExcept(Db& db, const std::vector<std::string>& keepIds) const {
    // Going through a set drops repeated ids, so the helper receives each kept id once.
    const std::set<std::string> unique(keepIds.begin(), keepIds.end());
    return softDeleteMissing<RoomsTable>(db,
                                         std::vector<std::string>(unique.begin(), unique.end()));
}

}  // namespace kelmor::db
