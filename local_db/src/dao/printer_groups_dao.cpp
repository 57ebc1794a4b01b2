#include "local_db/src/dao/printer_groups_dao.h"

#include "local_db/src/dao/product_printer_groups_dao.h"
#include "local_db/src/dao/watch_query.h"
#include "local_db/src/database/db.h"

#include <utility>

namespace kelmor::db {

namespace {

std::vector<PrinterGroupRow> listAllOf(Db& db) {
    return PrinterGroupsTable::select(db);
}

}  // namespace

std::vector<PrinterGroupRow> PrinterGroupsDao::listAll(Db& db) const {
    return listAllOf(db);
}

void PrinterGroupsDao::watchAll(AppDatabase& db, const QObject* context,
                                std::function<void(std::vector<PrinterGroupRow>)> onResult) const {
    watchQuery(db, {PrinterGroupsTable::name()}, context, &listAllOf, std::move(onResult));
}

void PrinterGroupsDao::upsert(Db& db, const PrinterGroupValues& group) const {
    PrinterGroupsTable::insertOrReplace(db, PrinterGroupsCompanion::insert({
                                                .id = group.id,
                                                .name = group.name,
                                                .kind = group.kind,
                                                .rawJson = group.rawJson,
                                            }));
}

int PrinterGroupsDao::deleteById(Db& db, std::string_view id) const {
    return db.execute("DELETE FROM printer_groups WHERE id = ?", id);
}

int PrinterGroupsDao::deleteWithBindings(Db& db, std::string_view id) const {
    return db.transaction([&](Db& c) {
        const int deleted = deleteById(c, id);
        ProductPrinterGroupsDao{}.deleteByGroup(c, id);
        return deleted;
    });
}

}  // namespace kelmor::db
