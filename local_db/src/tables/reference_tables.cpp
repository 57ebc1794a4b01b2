/*
 * Gathers the descriptions of the reference tables into one list, so that code can walk them
 * without naming each table. The list is built on the first call and shared by later ones; it
 * holds pointers, not copies, so each spec() must return an object that outlives it.
 */
#include "local_db/src/tables/reference_tables.h"

#include "local_db/src/tables/categories_table.h"
#include "local_db/src/tables/combos_table.h"
#include "local_db/src/tables/customers_table.h"
#include "local_db/src/tables/discounts_table.h"
#include "local_db/src/tables/ingredients_table.h"
#include "local_db/src/tables/kds_groups_table.h"
#include "local_db/src/tables/marketing_slides_table.h"
#include "local_db/src/tables/printer_groups_table.h"
#include "local_db/src/tables/product_kds_groups_table.h"
#include "local_db/src/tables/product_printer_groups_table.h"
#include "local_db/src/tables/products_table.h"
#include "local_db/src/tables/recipe_items_table.h"
#include "local_db/src/tables/recipes_table.h"
#include "local_db/src/tables/reservations_table.h"
#include "local_db/src/tables/restaurant_tables_table.h"
#include "local_db/src/tables/rooms_table.h"
#include "local_db/src/tables/stations_table.h"
#include "local_db/src/tables/users_table.h"

namespace kelmor::db {

const std::vector<const TableSpec*>& referenceTables() {
    // The order is no dependency order: product_printer_groups stands before printer_groups, and
    // recipe_items before ingredients. Being listed does not mean being wiped either, as the
    // printer groups and the product bindings survive the wipes.
    static const std::vector<const TableSpec*> tables = {
        &ProductsTable::spec(),
        &CombosTable::spec(),
        &CategoriesTable::spec(),
        &UsersTable::spec(),
        &RestaurantTablesTable::spec(),
        &ReservationsTable::spec(),
        &DiscountsTable::spec(),
        &MarketingSlidesTable::spec(),
        &RoomsTable::spec(),
        &StationsTable::spec(),
        &CustomersTable::spec(),
        &ProductPrinterGroupsTable::spec(),
        &PrinterGroupsTable::spec(),
        &KdsGroupsTable::spec(),
        &ProductKdsGroupsTable::spec(),
        &RecipesTable::spec(),
        &RecipeItemsTable::spec(),
        &IngredientsTable::spec(),
    };
    return tables;
}

}  // namespace kelmor::db
