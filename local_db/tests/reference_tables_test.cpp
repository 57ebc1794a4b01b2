// The reference tables' declarations against what their rows must do: what an insert must
// give, what SQLite fills in when it is left out, and the 0/1 check of every boolean.
#include "local_db/src/sqlite/database_error.h"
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
#include "local_db/tests/support/schema_fixture.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::TempDatabase;

// What one table's declaration is expected to say. The schema is held by reference, and
// referenceTables() hands out its address, so the schema objects must live as long as the static
// list of cases.
struct TableCase {
    const TableSchema& schema;
    // The row fields an insert must give.
    std::vector<std::string> required;
    // Every other column after an insert of only those: quote() of the stored value, or "now"
    // for the second of the insert.
    std::string defaults;
};

// Built on the first call and then shared by the tests. Within a case the order matters: required
// is compared as a vector and defaults as one joined string, both in the schema's column order.
// The two also use different names, the row's field names in required (deviceId) and the SQL
// column names in defaults (is_available).
const std::vector<TableCase>& tableCases() {
    static const std::vector<TableCase> cases = {
        {ProductsTable::schema(),
         {"id", "deviceId", "name", "categoryId", "price", "createdAt", "updatedAt", "rawJson"},
         "is_available=1 is_popular=0 sort_order=NULL synced_at=NULL deleted=0 stock=NULL "
         "track_stock=0 cloud_stock_last_seen=NULL"},
        {CombosTable::schema(),
         {"id", "deviceId", "name", "categoryId", "price", "updatedAt", "rawJson"},
         "sort_order=NULL synced_at=NULL deleted=0"},
        {CategoriesTable::schema(),
         {"id", "deviceId", "name", "createdAt", "updatedAt", "rawJson"},
         "sort_order=NULL is_active=1 synced_at=NULL deleted=0"},
        {UsersTable::schema(),
         {"id", "deviceId", "name", "role", "pin", "createdAt", "updatedAt", "rawJson"},
         "pin_hash=NULL pin_lookup=NULL pin_updated_at=NULL is_active=1 synced_at=NULL "
         "deleted=0"},
        {RestaurantTablesTable::schema(),
         {"id", "deviceId", "number", "section", "status", "createdAt", "updatedAt", "rawJson"},
         "room_id=NULL current_order_id=NULL version=0 cloud_lsn=NULL synced_at=NULL deleted=0"},
        {ReservationsTable::schema(),
         {"id", "deviceId", "customerPhone", "date", "time", "status", "createdAt", "updatedAt",
          "rawJson"},
         "synced_at=NULL deleted=0"},
        {DiscountsTable::schema(),
         {"id", "name", "type", "updatedAt", "rawJson"},
         "is_active=1 promo_code=NULL synced_at=NULL deleted=0"},
        {MarketingSlidesTable::schema(),
         {"id", "type", "updatedAt", "rawJson"},
         "sort_order=NULL synced_at=NULL deleted=0"},
        {RoomsTable::schema(),
         {"id", "name", "createdAt", "updatedAt", "rawJson"},
         "capacity=0 display_order=0 active=1 service_fee_percent=0.0 fixed_price=0.0 "
         "hourly_price=0.0 parent_room_id=NULL synced_at=NULL deleted=0"},
        {StationsTable::schema(),
         {"id", "name", "createdAt", "updatedAt", "rawJson"},
         "display_order=0 color=NULL active=1 synced_at=NULL deleted=0"},
        {CustomersTable::schema(),
         {"id", "name", "createdAt", "updatedAt", "rawJson"},
         "phone=NULL email=NULL visit_count=0 total_spent=0.0 customer_group=NULL "
         "synced_at=NULL deleted=0"},
        {ProductPrinterGroupsTable::schema(), {"productId", "groupId"}, "created_at=now"},
        {PrinterGroupsTable::schema(), {"id", "name", "rawJson"}, "kind='items' updated_at=now"},
        {KdsGroupsTable::schema(),
         {"id", "name"},
         "color=NULL display_order=0 active=1 updated_at=now"},
        {ProductKdsGroupsTable::schema(), {"productId", "groupId"}, "created_at=now"},
        {RecipesTable::schema(),
         {"id"},
         "product_id=NULL ingredient_id=NULL output_quantity=1.0 output_uom=NULL active=1 "
         "updated_at=now"},
        {RecipeItemsTable::schema(),
         {"id", "recipeId", "ingredientId"},
         "gross_quantity=0.0 net_quantity=0.0 sort_order=0 optional=0"},
        {IngredientsTable::schema(), {"id", "name"}, "base_uom=NULL has_recipe=0 updated_at=now"},
    };
    return cases;
}

// The reference tables: those of the cases above.
std::vector<const TableSchema*> referenceTables() {
    // Keeps the order of the cases. A table added to tableCases() is thereby also created in
    // ReferenceDatabase and covered by the boolean test, with no second list to maintain.
    std::vector<const TableSchema*> tables;
    for (const TableCase& tc : tableCases())
        tables.push_back(&tc.schema);
    return tables;
}

// A temporary database that holds the reference tables alone. They are created from each schema's
// own createSql(), so the defaults and checks under test are the ones the declarations produce.
class ReferenceDatabase : public TempDatabase {
public:
    ReferenceDatabase() {
        run([](Db& c) {
            for (const TableSchema* table : referenceTables())
                c.executeScript(table->createSql());
        });
    }
};

// Works on the declarations alone, without a database. The comparison is exact, so it fails both
// when a column loses its default and when a required one gains a default. Either change alters
// what callers must pass to an insert.
TEST(ReferenceTables, InsertsMustGiveExactlyTheColumnsWithoutDefault) {
    for (const TableCase& tc : tableCases()) {
        SCOPED_TRACE(tc.schema.name());
        std::vector<std::string> required;
        for (const ColumnSchema& column : tc.schema.columns()) {
            if (column.requiredOnInsert()) required.push_back(column.field());
        }
        EXPECT_EQ(required, tc.required);
    }
}

// Inserts one row per table with the required columns only, then reads every other column back and
// joins the results into one line that must match the case's defaults.
TEST(ReferenceTables, ColumnsLeftOutOfAnInsertTakeTheirDefaults) {
    ReferenceDatabase db;
    for (const TableCase& tc : tableCases()) {
        SCOPED_TRACE(tc.schema.name());
        // A time default is filled in during the insert, so its exact value is not known
        // beforehand. The clock is read on both sides of the insert, and a stored second between
        // the two readings, ends included, is accepted. With before = 100 and after = 101, a
        // stored 100 or 101 passes and 99 does not.
        const std::int64_t before = DateTime::now().epochSeconds();
        const std::string stored = db.run([&](Db& c) {
            test::insertSampleRow(c, tc.schema, 1, test::SampleColumns::RequiredOnly);
            const std::int64_t after = DateTime::now().epochSeconds();
            std::string text;
            for (const ColumnSchema& column : tc.schema.columns()) {
                if (column.requiredOnInsert()) continue;
                // The column is selected twice. quote() gives an SQL literal, which tells NULL
                // from a text and 0 from 0.0, and the plain value serves the time comparison.
                // Double quotes around the names keep one that is also an SQL keyword valid. No
                // WHERE is needed, as the row just inserted is the table's only one.
                auto st = c.query("SELECT quote(\"" + column.name() + "\"), \"" + column.name() +
                                  "\" FROM \"" + tc.schema.name() + "\"");
                st.step();
                std::string value = st.textAt(0);
                // Only a column declared DefaultNow can become "now". A time outside the two
                // readings stays a number in the text, so the comparison fails and shows the value
                // that was stored.
                if (column.mode() == ColumnMode::DefaultNow && st.int64At(1) >= before &&
                    st.int64At(1) <= after) {
                    value = "now";
                }
                // One space goes between entries and none before the first, to match the spelling
                // in the cases: "color=NULL display_order=0".
                text += (text.empty() ? "" : " ") + column.name() + "=" + value;
            }
            return text;
        });
        EXPECT_EQ(stored, tc.defaults);
    }
}

// Tries 2 and then 0 in one boolean column at a time, with the rest of the sample row the same.
// Since 0 is accepted, the refusal of 2 comes from that column's value and not from another part
// of the row.
TEST(ReferenceTables, BooleanColumnsHoldOnlyZeroOrOne) {
    ReferenceDatabase db;
    int booleans = 0;
    for (const TableSchema* table : referenceTables()) {
        for (const ColumnSchema& column : table->columns()) {
            if (column.kind() != ColumnKind::Bool) continue;
            SCOPED_TRACE(table->name() + "." + column.name());
            ++booleans;
            db.run([&](Db& c) {
                // The accepted insert of 0 leaves a row behind, and the next boolean column of the
                // same table inserts sample row 1 again. Without this delete that insert could
                // fail on a duplicate key instead of the check.
                c.execute("DELETE FROM \"" + table->name() + "\"");
                try {
                    // The extra pair sets the column under test to 2 in an otherwise valid row.
                    // The line after it is reached only when the insert did not throw.
                    test::insertSampleRow(c, *table, 1, test::SampleColumns::RequiredOnly,
                                          std::make_pair(column.name(), std::int64_t{2}));
                    ADD_FAILURE() << "2 was stored";
                } catch (const SqliteError& e) {
                    // The extended code tells a failed CHECK from a NOT NULL or key violation,
                    // which share the primary code SQLITE_CONSTRAINT.
                    EXPECT_EQ(e.extendedCode(), SQLITE_CONSTRAINT_CHECK) << e.what();
                }
                // The refused insert is caught inside the callback, so the same connection can go
                // on. SQLite undoes just the failing statement.
                EXPECT_NO_THROW(
                    test::insertSampleRow(c, *table, 1, test::SampleColumns::RequiredOnly,
                                          std::make_pair(column.name(), std::int64_t{0})));
            });
        }
    }
    // Guards the test itself: if no column were reported as boolean, the loops would check nothing
    // and still pass.
    EXPECT_GT(booleans, 0);
}

// The typed path: an insert form with the required members only, read back as a row.
TEST(ReferenceTables, ProductInsertedWithTheRequiredMembersReadsBackWithDefaults) {
    ReferenceDatabase db;
    const DateTime created = DateTime::fromEpochSeconds(1'714'560'000);
    const auto row = db.run([&](Db& c) {
        // No category with the id c-none exists in this database, and the insert goes through all
        // the same. The members not named here are left to the table's defaults.
        ProductsTable::insert(c, ProductsCompanion::insert({.id = "p1",
                                                            .deviceId = "dev-1",
                                                            .name = "Plov",
                                                            .categoryId = "c-none",
                                                            .price = 42000,
                                                            .createdAt = created,
                                                            .updatedAt = created,
                                                            .rawJson = "{}"}));
        return ProductsTable::findByKey(c, "p1");
    });
    // An assertion that ends the test, because the next line dereferences the optional.
    ASSERT_TRUE(row);
    // Compares the whole row, so each default is also checked after its conversion to the C++
    // type: a stored 1 in is_available reads as true, a 0 in track_stock as false, and NULL as an
    // empty optional.
    EXPECT_EQ(*row, (ProductRow{.id = "p1",
                                .deviceId = "dev-1",
                                .name = "Plov",
                                .categoryId = "c-none",
                                .price = 42000.0,
                                .isAvailable = true,
                                .isPopular = false,
                                .sortOrder = std::nullopt,
                                .createdAt = created,
                                .updatedAt = created,
                                .syncedAt = std::nullopt,
                                .deleted = false,
                                .rawJson = "{}",
                                .stock = std::nullopt,
                                .trackStock = false,
                                .cloudStockLastSeen = std::nullopt}));
}

}  // namespace
}  // namespace kelmor::db
