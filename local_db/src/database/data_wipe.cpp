#include "local_db/src/database/data_wipe.h"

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

void deleteAllRows(Db& db, const TableSpec& table) {
    db.executeScript("DELETE FROM \"" + table.name() + "\";");
}

bool survivesFullWipe(const TableSpec& table) {
    static const TableSpec* const kept[] = {
        &PrinterGroupsTable::spec(),
        &ProductPrinterGroupsTable::spec(),
        &KdsGroupsTable::spec(),
        &ProductKdsGroupsTable::spec(),
    };
    return std::any_of(std::begin(kept), std::end(kept),
                       [&](const TableSpec* t) { return t->name() == table.name(); });
}

}  // namespace

void wipeAllData(Db& db, const std::vector<const TableSpec*>& tables) {
    db.transaction([&](Db& c) {
        for (const TableSpec* table : tables) {
            if (!survivesFullWipe(*table)) deleteAllRows(c, *table);
        }
    });
}

void wipeBranchScopedData(Db& db) {
    db.transaction([](Db& c) {
        for (const TableSpec* table : {
                 &RestaurantTablesTable::spec(),
                 &RoomsTable::spec(),
                 &UsersTable::spec(),
                 &ProductsTable::spec(),
                 &CategoriesTable::spec(),
                 &StationsTable::spec(),
             }) {
            deleteAllRows(c, *table);
        }
    });
}

}  // namespace kelmor::db
