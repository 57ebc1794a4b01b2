/*
 * Collects the schemas of the individual table classes into one ordered list that the rest of the
 * database code can loop over without knowing any table class by name. Each class hands out its
 * schema through a static schema() call, and the list keeps only the addresses, so no schema is
 * copied here. The list is built on the first call and shared by every later one. The includes are
 * sorted by file name, but the entries follow an order of their own.
 */
#include "local_db/src/database/all_tables.h"

#include "local_db/src/tables/aggregator_orders_table.h"
#include "local_db/src/tables/cash_movement_types_table.h"
#include "local_db/src/tables/cash_movements_table.h"
#include "local_db/src/tables/categories_table.h"
#include "local_db/src/tables/combos_table.h"
#include "local_db/src/tables/customers_table.h"
#include "local_db/src/tables/debt_transactions_table.h"
#include "local_db/src/tables/delivery_orders_table.h"
#include "local_db/src/tables/discounts_table.h"
#include "local_db/src/tables/fiscal_outbox_entries_table.h"
#include "local_db/src/tables/idempotency_keys_table.h"
#include "local_db/src/tables/ingredients_table.h"
#include "local_db/src/tables/kds_groups_table.h"
#include "local_db/src/tables/kds_stop_acks_table.h"
#include "local_db/src/tables/kitchen_cancellations_table.h"
#include "local_db/src/tables/kitchen_print_jobs_table.h"
#include "local_db/src/tables/marketing_slides_table.h"
#include "local_db/src/tables/markings_table.h"
#include "local_db/src/tables/order_locks_table.h"
#include "local_db/src/tables/order_number_sequences_table.h"
#include "local_db/src/tables/order_returns_table.h"
#include "local_db/src/tables/order_status_events_table.h"
#include "local_db/src/tables/orders_table.h"
#include "local_db/src/tables/outbox_entries_table.h"
#include "local_db/src/tables/payments_table.h"
#include "local_db/src/tables/printer_groups_table.h"
#include "local_db/src/tables/product_kds_groups_table.h"
#include "local_db/src/tables/product_printer_groups_table.h"
#include "local_db/src/tables/products_table.h"
#include "local_db/src/tables/recipe_items_table.h"
#include "local_db/src/tables/recipes_table.h"
#include "local_db/src/tables/reconciliation_state_table.h"
#include "local_db/src/tables/reservations_table.h"
#include "local_db/src/tables/restaurant_tables_table.h"
#include "local_db/src/tables/rooms_table.h"
#include "local_db/src/tables/session_adoptions_table.h"
#include "local_db/src/tables/shifts_table.h"
#include "local_db/src/tables/stations_table.h"
#include "local_db/src/tables/users_table.h"

namespace kelmor::db {

// Returns the same vector on every call, so callers may keep the reference and compare entries by
// address. The first call may come from any thread: C++ runs the initialization of a local static
// once and makes concurrent callers wait for it.
const std::vector<const TableSchema*>& allTables() {
    // Position carries meaning, so don't sort the entries to match the includes:
    // AggregatorOrdersTable, the first include, is next to last here. Nothing checks the list
    // against the includes: a table that is included but not entered still compiles and is simply
    // absent, and one entered twice is visited twice. Since bare addresses are stored, each
    // schema() must refer to an object that outlives this list.
    static const std::vector<const TableSchema*> tables = {
        &ProductsTable::schema(),
        &CombosTable::schema(),
        &CategoriesTable::schema(),
        &OrdersTable::schema(),
        &UsersTable::schema(),
        &RestaurantTablesTable::schema(),
        &ShiftsTable::schema(),
        &PaymentsTable::schema(),
        &ReservationsTable::schema(),
        &DiscountsTable::schema(),
        &MarketingSlidesTable::schema(),
        &DeliveryOrdersTable::schema(),
        &OutboxEntriesTable::schema(),
        &RoomsTable::schema(),
        &StationsTable::schema(),
        &CustomersTable::schema(),
        &IdempotencyKeysTable::schema(),
        &OrderStatusEventsTable::schema(),
        &OrderLocksTable::schema(),
        &ProductPrinterGroupsTable::schema(),
        &PrinterGroupsTable::schema(),
        &KitchenCancellationsTable::schema(),
        &OrderReturnsTable::schema(),
        &FiscalOutboxEntriesTable::schema(),
        &KdsGroupsTable::schema(),
        &ProductKdsGroupsTable::schema(),
        &KdsStopAcksTable::schema(),
        &ReconciliationStateTable::schema(),
        &SessionAdoptionsTable::schema(),
        &OrderNumberSequencesTable::schema(),
        &MarkingsTable::schema(),
        &DebtTransactionsTable::schema(),
        &CashMovementsTable::schema(),
        &CashMovementTypesTable::schema(),
        &RecipesTable::schema(),
        &RecipeItemsTable::schema(),
        &IngredientsTable::schema(),
        &AggregatorOrdersTable::schema(),
        &KitchenPrintJobsTable::schema(),
    };
    // The reference stays valid after the return only because the vector is static; both the
    // vector and the schemas it points to are const to callers.
    return tables;
}

}  // namespace kelmor::db
