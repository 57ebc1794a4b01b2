/*
 * Writes single kitchen display groups and prunes those that are no longer in a given list of ids.
 */
#include "local_db/src/dao/kds_groups_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

void KdsGroupsDao::upsert(Db& db, const KdsGroupValues& group) const {
    KdsGroupsTable::insertOrReplace(db, KdsGroupsCompanion::insert({
                                            .id = group.id,
                                            .name = group.name,
                                            .color = group.color,
                                            .displayOrder = group.displayOrder,
                                            .active = group.active,
                                        }));
}

int KdsGroupsDao::deleteMissing(Db& db, const std::vector<std::string>& keep) const {
    // With an empty list the NOT IN condition would hold for every row and the whole table would
    // be deleted.
    if (keep.empty()) return 0;
    // The ids travel as one bound JSON text, so the statement is the same for any number of them
    // and is built once.
    static const std::string sql = "DELETE FROM kds_groups WHERE id" + std::string(kNotInIdList);
    return db.execute(sql, idListJson(keep));
}

}  // namespace kelmor::db
