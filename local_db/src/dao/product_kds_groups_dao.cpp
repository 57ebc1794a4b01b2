/*
 * Reads and replaces the KDS groups of a single product, building on the pair operations of
 * ProductGroupBindings. Replacing removes the old rows before adding the new ones.
 */
#include "local_db/src/dao/product_kds_groups_dao.h"

#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/product_kds_groups_table.h"

#include <algorithm>

namespace kelmor::db {

std::vector<std::string> ProductKdsGroupsDao::groupIdsForProduct(Db& db,
                                                                 std::string_view productId) const {
    std::vector<std::string> ids;
    for (ProductKdsGroupRow& row :
         ProductKdsGroupsTable::select(db, "WHERE product_id = ?", productId))
        ids.push_back(std::move(row.groupId));
    return ids;
}

void ProductKdsGroupsDao::setGroupsForProduct(Db& db, std::string_view productId,
                                              const std::vector<std::string>& groupIds) const {
    // Repeats are dropped and first-seen order is kept: a, b, a becomes a, b.
    std::vector<std::string> distinct;
    for (const std::string& id : groupIds) {
        if (std::find(distinct.begin(), distinct.end(), id) == distinct.end())
            distinct.push_back(id);
    }
    db.transaction([&](Db& c) {
        // An empty groupIds stops at this delete and leaves the product without bindings.
        c.execute("DELETE FROM product_kds_groups WHERE product_id = ?", productId);
        for (const std::string& groupId : distinct)
            addBinding(c, productId, groupId);
    });
}

}  // namespace kelmor::db
