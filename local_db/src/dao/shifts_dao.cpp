/*
 * Turns sessions into table rows and back, and finds them by device, user, state or time. Queries
 * filter and sort on the columns, but the session handed out is decoded from raw_json, so the two
 * must agree: toRow fills both from one Shift, and shiftOf lets the synced_at column override the
 * JSON. activeIdForDevice is the one read that decodes no record. Deletion is a column flag alone,
 * which each query for live sessions has to test itself.
 */
#include "local_db/src/dao/shifts_dao.h"

#include "core/enums/enum_traits.h"
#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/shifts_table.h"

#include <string>

namespace kelmor::db {

namespace {

// The value set of a whole session. version, cloud_lsn and deleted are the table's own and
// stay absent.
ShiftsCompanion toRow(const Shift& s) {
    return ShiftsCompanion::insert({
        .id = s.id,
        .deviceId = s.deviceId,
        .userId = s.userId,
        .status = std::string(enumName(s.status)),
        .startTime = s.startTime,
        .endTime = s.endTime,
        .createdAt = s.createdAt,
        .updatedAt = s.updatedAt,
        .syncedAt = s.syncedAt,
        .rawJson = encodeRecord(s),
    });
}

// The record from its JSON with the synced mark as its column holds it (a NULL column clears
// what the JSON says), so a session read, changed and written again keeps markSynced's time.
Shift shiftOf(const ShiftRow& row) {
    Shift session = decodeRecord<Shift>(row.rawJson);
    session.syncedAt = row.syncedAt;
    return session;
}

template <typename... Args>
std::vector<Shift> listShiftsWhere(Db& db, std::string_view clause, const Args&... args) {
    return selectMapped<ShiftsTable>(db, shiftOf, clause, args...);
}

template <typename... Args>
std::optional<Shift> firstWhere(Db& db, std::string_view clause, const Args&... args) {
    // The clause brings its own filter, order and LIMIT 1, and args fill its question marks from
    // left to right.
    const std::optional<ShiftRow> row = ShiftsTable::selectOne(db, clause, args...);
    if (!row) return std::nullopt;
    return shiftOf(*row);
}

}  // namespace

void ShiftsDao::upsert(Db& db, const Shift& session) const {
    ShiftsCompanion values = toRow(session);  // encodes before the transaction opens
    db.transaction([&](Db& c) {
        // A replace would put an absent deleted back to its default and revive a superseded
        // session, so the stored flag is carried over first. The look-up and the replace share one
        // transaction, so no other write comes between them. A new id finds no row and keeps the
        // default.
        Statement stored = c.query("SELECT deleted FROM shifts WHERE id = ?", session.id);
        if (stored.step() && stored.boolAt(0)) values.deleted = true;
        ShiftsTable::insertOrReplace(c, values);
    });
}

std::optional<Shift> ShiftsDao::findById(Db& db, std::string_view id) const {
    return findMapped<ShiftsTable>(db, shiftOf, id);
}

std::optional<Shift> ShiftsDao::activeForDevice(Db& db, std::string_view deviceId) const {
    return firstWhere(db,
                      "WHERE device_id = ? AND status = 'open' AND deleted = 0 "
                      "ORDER BY start_time DESC LIMIT 1",
                      deviceId);
}

std::optional<std::string> ShiftsDao::activeIdForDevice(Db& db, std::string_view deviceId) const {
    // Must keep the same filter and order as activeForDevice, or the id could belong to another
    // session than the one returned there.
    Statement st = db.query("SELECT id FROM shifts WHERE device_id = ? AND status = 'open' AND "
                            "deleted = 0 ORDER BY start_time DESC LIMIT 1",
                            deviceId);
    if (!st.step()) return std::nullopt;
    return st.textAt(0);
}

std::optional<Shift> ShiftsDao::activeForUser(Db& db, std::string_view userId) const {
    return firstWhere(db,
                      "WHERE user_id = ? AND status = 'open' AND deleted = 0 "
                      "ORDER BY start_time DESC LIMIT 1",
                      userId);
}

std::optional<Shift> ShiftsDao::lastClosedForDevice(Db& db, std::string_view deviceId) const {
    // SQLite sorts NULL lowest, so with DESC a closed session without an end time comes after
    // those that have one.
    return firstWhere(db,
                      "WHERE device_id = ? AND status = 'closed' AND deleted = 0 "
                      "ORDER BY end_time DESC, id DESC LIMIT 1",
                      deviceId);
}

std::vector<Shift> ShiftsDao::listOpen(Db& db) const {
    return listShiftsWhere(db, "WHERE status = 'open' AND deleted = 0");
}

std::vector<Shift> ShiftsDao::listOverlappingRange(Db& db, const DateTime& from,
                                                   const DateTime& to) const {
    // The later bound is bound first, since the clause tests start_time before end_time. For a
    // range from 10:00 to 12:00, a session from 08:00 to 10:00 is listed because its end equals
    // the start of the range, while one that starts at 12:00 is not.
    return listShiftsWhere(db,
                           "WHERE deleted = 0 AND start_time < ? AND (end_time IS NULL OR "
                           "end_time >= ?) ORDER BY start_time DESC",
                           to, from);
}

std::vector<Shift> ShiftsDao::listUnsynced(Db& db) const {
    // A soft-deleted session is left out even if it was never synced.
    return listShiftsWhere(db, "WHERE synced_at IS NULL AND deleted = 0");
}

void ShiftsDao::markDeleted(Db& db, std::string_view id) const {
    // Just the flag is present in the values, so the JSON and the other columns stay, and findById
    // still returns the session.
    ShiftsCompanion values;
    values.deleted = true;
    ShiftsTable::updateByKey(db, values, id);
}

void ShiftsDao::markSynced(Db& db, std::string_view id, const DateTime& at) const {
    // The qualifier is needed: inside the class the plain name means this method, which hides the
    // helper.
    db::markSynced<ShiftsTable>(db, id, at);
}

}  // namespace kelmor::db
