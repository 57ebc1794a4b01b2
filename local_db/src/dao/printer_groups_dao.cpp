/*
 * Saves a printer group by replacing the row under its id with the caller's four values; rawJson
 * is stored as given and is not compared with name or kind.
 */
#include "local_db/src/dao/printer_groups_dao.h"

#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

void PrinterGroupsDao::upsert(Db& db, const PrinterGroupValues& group) const {
    PrinterGroupsTable::insertOrReplace(db, PrinterGroupsCompanion::insert({
                                                .id = group.id,
                                                .name = group.name,
                                                .kind = group.kind,
                                                .rawJson = group.rawJson,
                                            }));
}

}  // namespace kelmor::db
