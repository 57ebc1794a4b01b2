/*
 * Stores each category twice in its row: as columns that SQL filters and sorts by, and as JSON
 * from which reads rebuild the record. A cloud pull uses upsertAll for what is listed and
 * softDeleteMissing for what is not. listAll and watchAll share one query, so a watcher sees the
 * same list as a direct read.
 */
#include "local_db/src/dao/categories_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/menu_order.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/dao/watch_query.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/categories_table.h"

#include <utility>

namespace kelmor::db {

namespace {

// The deleted flag is left out, so writing a soft-deleted category again brings it back.
CategoriesCompanion toRow(const Category& c) {
    return CategoriesCompanion::insert({
        .id = c.id,
        .deviceId = c.deviceId,
        .name = c.name,
        .sortOrder = c.sortOrder,
        .isActive = c.isActive,
        .createdAt = c.createdAt,
        .updatedAt = c.updatedAt,
        .syncedAt = c.syncedAt,
        .rawJson = encodeRecord(c),
    });
}

// A free function, so that watchQuery can be given its address and run it again after a write.
std::vector<Category> listAllOf(Db& db) {
    return selectMapped<CategoriesTable>(
        db, [](const CategoryRow& row) { return decodeRecord<Category>(row.rawJson); },
        "WHERE deleted = 0 " KELMOR_MENU_ORDER);
}

}  // namespace

std::optional<Category> CategoriesDao::findById(Db& db, std::string_view id) const {
    return findMapped<CategoriesTable>(
        db, [](const CategoryRow& row) { return decodeRecord<Category>(row.rawJson); }, id);
}

std::vector<Category> CategoriesDao::listAll(Db& db) const {
    return listAllOf(db);
}

void CategoriesDao::watchAll(AppDatabase& db, const QObject* context,
                             std::function<void(std::vector<Category>)> onResult) const {
    watchQuery(db, {CategoriesTable::name()}, context, &listAllOf, std::move(onResult));
}

void CategoriesDao::upsertAll(Db& db, const std::vector<Category>& categories) const {
    if (categories.empty()) return;
    db.transaction([&](Db& c) {
        for (const Category& category : categories)
            CategoriesTable::insertOrReplace(c, toRow(category));
    });
}

int CategoriesDao::softDeleteMissing(Db& db, const std::vector<std::string>& keep,
                                     const DateTime& at) const {
    // Only the deleted and updated_at columns change; raw_json stays as it was.
    CategoriesCompanion also;
    also.updatedAt = at;
    return db::softDeleteMissing<CategoriesTable>(db, keep, also);
}

}  // namespace kelmor::db
