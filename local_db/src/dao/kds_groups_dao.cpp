#include "local_db/src/dao/kds_groups_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/watch_query.h"
#include "local_db/src/database/db.h"

#include <utility>

namespace kelmor::db {

namespace {

std::vector<KdsGroupRow> listAllOf(Db& db) {
    return KdsGroupsTable::select(db);
}

}  // namespace

std::vector<KdsGroupRow> KdsGroupsDao::listAll(Db& db) const {
    return listAllOf(db);
}

void KdsGroupsDao::watchAll(AppDatabase& db, const QObject* context,
                            std::function<void(std::vector<KdsGroupRow>)> onResult) const {
    watchQuery(db, {KdsGroupsTable::name()}, context, &listAllOf, std::move(onResult));
}

void KdsGroupsDao::upsert(Db& db, const KdsGroupValues& group) const {
    KdsGroupsTable::insertOrReplace(db, KdsGroupsCompanion::insert({
                                            .id = group.id,
                                            .name = group.name,
                                            .color = group.color,
                                            .displayOrder = group.displayOrder,
                                            .active = group.active,
                                        }));
}

int KdsGroupsDao::deleteById(Db& db, std::string_view id) const {
    return db.execute("DELETE FROM kds_groups WHERE id = ?", id);
}

int KdsGroupsDao::deleteMissing(Db& db, const std::vector<std::string>& keep) const {
    if (keep.empty()) return 0;
    static const std::string sql = "DELETE FROM kds_groups WHERE id" + std::string(kNotInIdList);
    return db.execute(sql, idListJson(keep));
}

int KdsGroupsDao::deleteWithBindings(Db& db, std::string_view id) const {
    return db.transaction([&](Db& c) {
        const int deleted = deleteById(c, id);
        ProductKdsGroupsDao{}.deleteByGroup(c, id);
        return deleted;
    });
}

}  // namespace kelmor::db
