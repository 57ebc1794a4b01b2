/*
 * Makes the local catalogue follow a pulled list by writing the listed types and then switching
 * off the rest in one transaction. Reads return table rows, and cashMovementTypeRowToModel parses
 * the operation word that replaceAll stored.
 */
#include "local_db/src/dao/cash_movement_types_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/sqlite/db.h"

#include <string>

namespace kelmor::db {

CashMovementType cashMovementTypeRowToModel(const CashMovementTypeRow& row) {
    return CashMovementType{
        .id = row.id,
        .name = row.name,
        .operation = parseCashMovementOperation(row.operation),
        .isActive = row.isActive,
        .sortOrder = row.sortOrder,
    };
}

std::optional<CashMovementTypeRow> CashMovementTypesDao::findById(Db& db,
                                                                  std::string_view id) const {
    return CashMovementTypesTable::findByKey(db, id);
}

std::vector<CashMovementTypeRow> CashMovementTypesDao::listActive(Db& db) const {
    return CashMovementTypesTable::select(
        db, "WHERE is_active = 1 ORDER BY sort_order ASC, name ASC, id ASC");
}

int CashMovementTypesDao::replaceAll(Db& db, const std::vector<CashMovementType>& types,
                                     const DateTime& at) const {
    // With an empty list NOT IN would hold for every id and the whole catalogue would be
    // deactivated.
    if (types.empty()) return 0;
    std::vector<std::string> ids;
    ids.reserve(types.size());
    for (const CashMovementType& type : types)
        ids.push_back(type.id);
    db.transaction([&](Db& c) {
        for (const CashMovementType& type : types) {
            CashMovementTypesTable::upsert(c,
                                           CashMovementTypesCompanion::insert({
                                               .id = type.id,
                                               .name = type.name,
                                               .operation = std::string(wireWord(type.operation)),
                                               .isActive = type.isActive,
                                               .sortOrder = type.sortOrder,
                                               .updatedAt = at,
                                           }));
        }
        // Only the two members set here are written, so a retired type keeps its name and
        // operation and findById still answers for it.
        CashMovementTypesCompanion retired;
        retired.isActive = false;
        retired.updatedAt = at;
        // With A and B stored and B and C listed, only A is deactivated. The condition does not
        // test is_active, so a type already inactive and still unlisted is stamped again.
        CashMovementTypesTable::update(c, retired, "\"id\"" + std::string(kNotInIdList),
                                       idListJson(ids));
    });
    return static_cast<int>(types.size());
}

}  // namespace kelmor::db
