/*
 * Implements the binding operations once for both tables, relying on each having product_id and
 * group_id columns and a matching Companion type. Adding and removing work on one pair,
 * deleteByGroup clears a whole group, and the two lookups read the relation from either side.
 */
#include "local_db/src/dao/product_group_bindings.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/product_kds_groups_table.h"
#include "local_db/src/tables/product_printer_groups_table.h"

namespace kelmor::db {

template <class Table>
void ProductGroupBindings<Table>::addBinding(Db& db, std::string_view productId,
                                             std::string_view groupId) const {
    // Insert-or-ignore leaves an existing pair's row untouched, where a replace would write it
    // anew.
    Table::insertOrIgnore(db, Table::Companion::insert({
                                  .productId = std::string(productId),
                                  .groupId = std::string(groupId),
                              }));
}

template <class Table>
void ProductGroupBindings<Table>::removeBinding(Db& db, std::string_view productId,
                                                std::string_view groupId) const {
    // Each instantiation has its own static string, so the table name is joined in once per table.
    static const std::string sql =
        "DELETE FROM \"" + Table::name() + "\" WHERE product_id = ? AND group_id = ?";
    db.execute(sql, productId, groupId);
}

template <class Table>
int ProductGroupBindings<Table>::deleteByGroup(Db& db, std::string_view groupId) const {
    static const std::string sql = "DELETE FROM \"" + Table::name() + "\" WHERE group_id = ?";
    return db.execute(sql, groupId);
}

template <class Table>
std::vector<std::string>
ProductGroupBindings<Table>::productIdsForGroup(Db& db, std::string_view groupId) const {
    std::vector<std::string> ids;
    for (auto& row : Table::select(db, "WHERE group_id = ?", groupId))
        ids.push_back(std::move(row.productId));
    return ids;
}

template <class Table>
GroupIdsByProduct
ProductGroupBindings<Table>::groupIdsForProducts(Db& db,
                                                 const std::vector<std::string>& productIds) const {
    GroupIdsByProduct groups;
    if (productIds.empty()) return groups;
    // The ids travel as one JSON argument, so the SQL text stays the same for a list of any
    // length.
    static const std::string byProducts = "WHERE product_id" + std::string(kInIdList);
    for (auto& row : Table::select(db, byProducts, idListJson(productIds)))
        groups[row.productId].push_back(std::move(row.groupId));
    return groups;
}

// The member bodies are visible only here, so a further table needs its instantiation in this
// place and an extern declaration in the header.
template class ProductGroupBindings<ProductPrinterGroupsTable>;
template class ProductGroupBindings<ProductKdsGroupsTable>;

}  // namespace kelmor::db
