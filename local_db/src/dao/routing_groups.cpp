/*
 * Implements the group operations once for printer and KDS groups, with the table type supplying
 * the SQL name and the rows, and the bindings type the clean-up of product links.
 */
#include "local_db/src/dao/routing_groups.h"

#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/product_printer_groups_dao.h"
#include "local_db/src/dao/watch_query.h"
#include "local_db/src/sqlite/db.h"

#include <utility>

namespace kelmor::db {

template <class Table, class Bindings>
std::vector<typename Table::Row> RoutingGroups<Table, Bindings>::listAll(Db& db) const {
    return Table::select(db);
}

template <class Table, class Bindings>
void RoutingGroups<Table, Bindings>::watchAll(
    AppDatabase& db, const QObject* context, std::function<void(std::vector<Row>)> onResult) const {
    watchQuery(
        db, {Table::name()}, context, [](Db& c) { return Table::select(c); }, std::move(onResult));
}

template <class Table, class Bindings>
int RoutingGroups<Table, Bindings>::deleteById(Db& db, std::string_view id) const {
    static const std::string sql = "DELETE FROM \"" + Table::name() + "\" WHERE id = ?";
    return db.execute(sql, id);
}

template <class Table, class Bindings>
int RoutingGroups<Table, Bindings>::deleteWithBindings(Db& db, std::string_view id) const {
    return db.transaction([&](Db& c) {
        const int deleted = deleteById(c, id);
        // Runs even when no group row was deleted, so bindings left behind by an earlier
        // deleteById are removed too; the result still counts group rows only.
        Bindings{}.deleteByGroup(c, id);
        return deleted;
    });
}

// The member bodies are visible only in this .cpp, so a further pairing needs its own
// instantiation here, or its callers will not link.
template class RoutingGroups<PrinterGroupsTable, ProductPrinterGroupsDao>;
template class RoutingGroups<KdsGroupsTable, ProductKdsGroupsDao>;

}  // namespace kelmor::db
