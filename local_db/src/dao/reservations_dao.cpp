/*
 * Stores each reservation as one row in which the JSON text holds the whole record and copied
 * columns serve date queries and sync bookkeeping. toRow fills both on the way in; reservationOf
 * rebuilds the record on the way out, taking everything but syncedAt from the JSON. Status and
 * table changes share one path, rewrite, which reads by id, edits a copy and upserts it whole, so
 * that columns and JSON stay in step. markSynced and softDeleteAll set columns alone and leave the
 * JSON as it was.
 */
#include "local_db/src/dao/reservations_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/day_window.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/reservations_table.h"

#include <functional>
#include <set>
#include <stdexcept>

namespace kelmor::db {

namespace {

// The value set of a whole reservation; deleted stays absent.
ReservationsCompanion toRow(const Reservation& r) {
    // The table ids get no column of their own: they are stored only inside rawJson, so changing
    // them means encoding the record again.
    return ReservationsCompanion::insert({
        .id = r.id,
        .deviceId = r.deviceId,
        .customerPhone = r.customerPhone,
        .date = r.date,
        .time = r.time,
        .status = r.status,
        .createdAt = r.createdAt,
        .updatedAt = r.updatedAt,
        .syncedAt = r.syncedAt,
        .rawJson = encodeRecord(r),
    });
}

// The record from its JSON, with syncedAt as its column holds it: markSynced writes the column
// alone, and a NULL column clears what the JSON says.
Reservation reservationOf(const ReservationRow& row) {
    Reservation r = decodeRecord<Reservation>(row.rawJson);
    // rewrite starts from this record, so a status change made after markSynced writes the
    // column's time back to both synced_at and raw_json, not the older one from the JSON.
    r.syncedAt = row.syncedAt;
    return r;
}

}  // namespace

void ReservationsDao::upsert(Db& db, const Reservation& reservation) const {
    ReservationsTable::insertOrReplace(db, toRow(reservation));
}

std::optional<Reservation> ReservationsDao::findById(Db& db, std::string_view id) const {
    return findMapped<ReservationsTable>(db, reservationOf, id);
}

std::vector<Reservation> ReservationsDao::listByDate(Db& db, const DateTime& day) const {
    // The branch's calendar day: a UTC time late in the evening is already tomorrow here.
    const DayWindow window = dayWindowOf(day.toLocal());
    return listBetween(db, window.start, window.end);
}

std::vector<Reservation> ReservationsDao::listBetween(Db& db, const DateTime& from,
                                                      const DateTime& to) const {
    // The upper bound is exclusive: from 10:00 to 11:00 keeps a reservation at 10:00 and leaves
    // out one at 11:00.
    return selectMapped<ReservationsTable>(
        db, reservationOf, "WHERE date >= ? AND date < ? AND deleted = 0", from, to);
}

std::vector<std::string> ReservationsDao::deletableIdsBetween(Db& db, const DateTime& from,
                                                              const DateTime& to) const {
    // Reads the id column alone, so a raw_json text that does not decode cannot fail this query,
    // as it would fail listBetween.
    Statement st = db.query("SELECT id FROM reservations WHERE date >= ? AND date < ? AND "
                            "deleted = 0 AND synced_at IS NOT NULL",
                            from, to);
    std::vector<std::string> ids;
    while (st.step())
        ids.push_back(st.textAt(0));
    return ids;
}

std::optional<Reservation> ReservationsDao::updateStatus(Db& db, std::string_view id,
                                                         const std::string& status,
                                                         const DateTime& at) const {
    return rewrite(db, id, [&](Reservation& r) {
        r.status = status;
        r.updatedAt = at;
    });
}

std::optional<Reservation> ReservationsDao::updateTableIds(Db& db, std::string_view id,
                                                           const std::vector<std::string>& tableIds,
                                                           const DateTime& at) const {
    if (tableIds.empty())
        throw std::invalid_argument("tableIds bo'sh bo'lmasin — bronni bekor qiling");
    return rewrite(db, id, [&](Reservation& r) {
        r.tableIds = tableIds;
        r.updatedAt = at;
    });
}

std::optional<Reservation>
ReservationsDao::rewrite(Db& db, std::string_view id,
                         const std::function<void(Reservation&)>& change) const {
    const std::optional<Reservation> stored = findById(db, id);
    if (!stored) return std::nullopt;
    // The change edits a copy, and that same object is written and returned, so the caller gets
    // the new state without a second read.
    Reservation changed = stored->copyWith(change);
    upsert(db, changed);
    return changed;
}

void ReservationsDao::markSynced(Db& db, std::string_view id, const DateTime& at) const {
    // The qualified name reaches the shared template; unqualified, the lookup would stop at this
    // member function.
    db::markSynced<ReservationsTable>(db, id, at);
}

int ReservationsDao::softDeleteAll(Db& db, const std::vector<std::string>& ids,
                                   const DateTime& at) const {
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const std::string& id : ids)
        if (seen.insert(id).second) unique.push_back(id);
    if (unique.empty()) return 0;
    ReservationsCompanion values;
    values.updatedAt = at;
    values.deleted = true;
    // The ids travel as one JSON text bound to one parameter, so the SQL is the same for a list of
    // any length and can be built once.
    static const std::string where = "\"deleted\" = 0 AND \"id\"" + std::string(kInIdList);
    return ReservationsTable::update(db, values, where, idListJson(unique));
}

}  // namespace kelmor::db
