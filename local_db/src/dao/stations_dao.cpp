/*
 * Stores stations and streams the active ones. The filter and order of listActiveOf use the
 * columns, while each station comes from its JSON; toRow fills both from the same object.
 * watchActive runs that query at once and again after committed writes to the table, so upsert and
 * markDeletedExcept notify nobody themselves.
 */
#include "local_db/src/dao/stations_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/dao/watch_query.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/stations_table.h"

#include <utility>

namespace kelmor::db {

namespace {

// The deleted flag is left out, so a replace resets it to its default.
StationsCompanion toRow(const Station& s) {
    return StationsCompanion::insert({
        .id = s.id,
        .name = s.name,
        .displayOrder = s.displayOrder,
        .color = s.color,
        .active = s.active,
        .createdAt = s.createdAt,
        .updatedAt = s.updatedAt,
        .syncedAt = s.syncedAt,
        .rawJson = encodeRecord(s),
    });
}

std::vector<Station> listActiveOf(Db& db) {
    return selectMapped<StationsTable>(
        db, [](const StationRow& row) { return decodeRecord<Station>(row.rawJson); },
        "WHERE deleted = 0 AND active = 1 ORDER BY display_order ASC");
}

}  // namespace

void StationsDao::upsert(Db& db, const Station& station) const {
    StationsTable::insertOrReplace(db, toRow(station));
}

void StationsDao::watchActive(AppDatabase& db, const QObject* context,
                              std::function<void(std::vector<Station>)> onResult) const {
    // The tables named here must cover those listActiveOf reads, or a write to one left out would
    // bring no new result.
    watchQuery(db, {StationsTable::name()}, context, &listActiveOf, std::move(onResult));
}

int StationsDao::markDeletedExcept(Db& db, const std::vector<std::string>& keep,
                                   const DateTime& now) const {
    StationsCompanion also;
    also.updatedAt = now;
    return softDeleteMissing<StationsTable>(db, keep, also);
}

}  // namespace kelmor::db
