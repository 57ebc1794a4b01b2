/*
 * Gathers the descriptions that the operational table types provide through their static spec()
 * into one shared list of pointers. Code working on the whole schema walks this list instead of
 * naming the tables itself, so a new operational table needs both its include and an entry here.
 */
#include "local_db/src/tables/operational_tables.h"

#include "local_db/src/tables/aggregator_orders_table.h"
#include "local_db/src/tables/cash_movement_types_table.h"
#include "local_db/src/tables/cash_movements_table.h"
#include "local_db/src/tables/debt_transactions_table.h"
#include "local_db/src/tables/delivery_orders_table.h"
#include "local_db/src/tables/fiscal_outbox_entries_table.h"
#include "local_db/src/tables/idempotency_keys_table.h"
#include "local_db/src/tables/kds_stop_acks_table.h"
#include "local_db/src/tables/kitchen_cancellations_table.h"
#include "local_db/src/tables/markings_table.h"
#include "local_db/src/tables/order_locks_table.h"
#include "local_db/src/tables/order_number_sequences_table.h"
#include "local_db/src/tables/order_returns_table.h"
#include "local_db/src/tables/order_status_events_table.h"
#include "local_db/src/tables/orders_table.h"
#include "local_db/src/tables/outbox_entries_table.h"
#include "local_db/src/tables/payments_table.h"
#include "local_db/src/tables/reconciliation_state_table.h"
#include "local_db/src/tables/session_adoptions_table.h"
#include "local_db/src/tables/shifts_table.h"

namespace kelmor::db {

// Entries follow the declaration order, not the alphabetical order of the includes above; a new
// one must go in its declared place, because the merge with the reference tables relies on that
// order.
const std::vector<const TableSpec*>& operationalTableSpecs() {
    // Built once, on the first call, which C++ makes safe even when several threads call together.
    // The vector holds addresses only, so each spec() must return a reference to an object that
    // outlives it.
    static const std::vector<const TableSpec*> specs = {
        &OrdersTable::spec(),
        &ShiftsTable::spec(),
        &PaymentsTable::spec(),
        &DeliveryOrdersTable::spec(),
        &OutboxEntriesTable::spec(),
        &IdempotencyKeysTable::spec(),
        &OrderStatusEventsTable::spec(),
        &OrderLocksTable::spec(),
        &KitchenCancellationsTable::spec(),
        &OrderReturnsTable::spec(),
        &FiscalOutboxEntriesTable::spec(),
        &KdsStopAcksTable::spec(),
        &ReconciliationStateTable::spec(),
        &SessionAdoptionsTable::spec(),
        &OrderNumberSequencesTable::spec(),
        &MarkingsTable::spec(),
        &DebtTransactionsTable::spec(),
        &CashMovementsTable::spec(),
        &CashMovementTypesTable::spec(),
        &AggregatorOrdersTable::spec(),
    };
    return specs;
}

}  // namespace kelmor::db
