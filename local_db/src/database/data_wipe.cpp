/*
 * Empties tables while leaving the tables themselves in place. The full wipe walks the caller's
 * list and skips whatever a fixed keep list names; the branch wipe walks a fixed list of its own
 * and does not consult the keep list. Both delete through the same helper, on the connection that
 * the transaction hands them.
 */
#include "local_db/src/database/data_wipe.h"

#include "local_db/src/database/schema_upgrade.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/categories_table.h"
#include "local_db/src/tables/kds_groups_table.h"
#include "local_db/src/tables/printer_groups_table.h"
#include "local_db/src/tables/product_kds_groups_table.h"
#include "local_db/src/tables/product_printer_groups_table.h"
#include "local_db/src/tables/products_table.h"
#include "local_db/src/tables/restaurant_tables_table.h"
#include "local_db/src/tables/rooms_table.h"
#include "local_db/src/tables/stations_table.h"
#include "local_db/src/tables/users_table.h"

#include <algorithm>
#include <string>

namespace kelmor::db {

namespace {

void deleteAllRows(Db& db, const TableSchema& table) {
    // A table name cannot be a bound parameter, so it is spliced into the text; the quotes let a
    // name that is also an SQL keyword parse.
    db.executeScript("DELETE FROM \"" + table.name() + "\";");
}

bool survivesFullWipe(const TableSchema& table) {
    static const TableSchema* const kept[] = {
        &PrinterGroupsTable::schema(),
        &ProductPrinterGroupsTable::schema(),
        &KdsGroupsTable::schema(),
        &ProductKdsGroupsTable::schema(),
    };
    // Compares names, not addresses, so another schema object describing a kept table is spared
    // too.
    return std::any_of(std::begin(kept), std::end(kept),
                       [&](const TableSchema* t) { return t->name() == table.name(); });
}

}  // namespace

void wipeAllData(Db& db, const std::vector<const TableSchema*>& tables) {
    db.transaction([&](Db& c) {
        for (const TableSchema* table : tables) {
            if (!survivesFullWipe(*table)) deleteAllRows(c, *table);
        }
        // A side record of the orders, made at opening; a file opened by an older build has none.
        if (tableExists(c, "cloud_order_versions"))
            c.executeScript("DELETE FROM cloud_order_versions;");
    });
}

void wipeBranchScopedData(Db& db) {
    db.transaction([](Db& c) {
        // Orders are not in this list, so they outlive a change of branch.
        for (const TableSchema* table : {
                 &RestaurantTablesTable::schema(),
                 &RoomsTable::schema(),
                 &UsersTable::schema(),
                 &ProductsTable::schema(),
                 &CategoriesTable::schema(),
                 &StationsTable::schema(),
             }) {
            deleteAllRows(c, *table);
        }
    });
}

}  // namespace kelmor::db
