/*
 * Swaps the whole combo table for a new set and reads it back from the JSON in each row, with the
 * columns serving only the filter and the sort order.
 */
#include "local_db/src/dao/combos_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/menu_order.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/combos_table.h"

namespace kelmor::db {

namespace {

CombosCompanion toRow(const Combo& combo, const std::string& deviceId, const DateTime& now) {
    return CombosCompanion::insert({
        .id = combo.id,
        .deviceId = deviceId,
        .name = combo.name,
        .categoryId = combo.categoryId,
        .price = combo.comboPrice,
        .sortOrder = combo.displayOrder,
        .updatedAt = now,
        .rawJson = encodeRecord(combo),
    });
}

}  // namespace

std::vector<Combo> CombosDao::listActive(Db& db) const {
    return selectMapped<CombosTable>(
        db, [](const ComboRow& row) { return decodeRecord<Combo>(row.rawJson); },
        "WHERE deleted = 0 " KELMOR_MENU_ORDER);
}

void CombosDao::replaceAll(Db& db, const std::vector<Combo>& combos,
                           const std::string& deviceId) const {
    const DateTime now = clock_->now();
    db.transaction([&](Db& c) {
        // Clearing first removes combos that the new list lacks. There is no exit for an empty
        // list, so an empty list leaves the table empty, unlike the category and movement type
        // pulls, which then change nothing.
        c.execute("DELETE FROM combos");
        for (const Combo& combo : combos)
            CombosTable::insertOrReplace(c, toRow(combo, deviceId, now));
    });
}

}  // namespace kelmor::db
