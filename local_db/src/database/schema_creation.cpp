#include "local_db/src/database/schema_creation.h"

#include "core/utils/logger.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/database/schema_upgrade.h"
#include "local_db/src/sqlite/db.h"

#include <cstdint>
#include <iterator>

namespace kelmor::db {

namespace {

const Logger kCreationLog{"schema_creation"};

// Exactly as issued; no IF NOT EXISTS: they run only inside the creation of a new file.
constexpr std::string_view kBaseIndexes[] = {
    "CREATE INDEX idx_products_category ON products(category_id);",
    "CREATE INDEX idx_products_device ON products(device_id);",
    "CREATE INDEX idx_products_synced ON products(synced_at);",
    "CREATE INDEX idx_categories_device ON categories(device_id);",
    "CREATE INDEX idx_orders_status ON orders(status);",
    "CREATE INDEX idx_orders_device ON orders(device_id);",
    "CREATE INDEX idx_orders_table ON orders(table_id);",
    "CREATE INDEX idx_orders_synced ON orders(synced_at);",
    "CREATE INDEX idx_orders_updated ON orders(updated_at);",
    "CREATE INDEX idx_orders_session ON orders(cashier_session_id);",
    "CREATE INDEX idx_users_role ON users(role);",
    "CREATE INDEX idx_rtables_status ON restaurant_tables(status);",
    "CREATE INDEX idx_shifts_user ON shifts(user_id);",
    "CREATE INDEX idx_shifts_status ON shifts(status);",
    "CREATE INDEX idx_payments_order ON payments(order_id);",
    "CREATE INDEX idx_payments_session ON payments(cashier_session_id);",
    "CREATE INDEX idx_reservations_date ON reservations(date);",
    "CREATE INDEX idx_delivery_status ON delivery_orders(status);",
    "CREATE INDEX idx_outbox_created ON outbox_entries(created_at);",
    "CREATE INDEX idx_ppg_group ON product_printer_groups(group_id);",
    "CREATE INDEX idx_fiscal_outbox_status ON fiscal_outbox_entries(status, created_at);",
    "CREATE INDEX idx_fiscal_outbox_payment ON fiscal_outbox_entries(payment_id);",
    "CREATE INDEX idx_pkg_group ON product_kds_groups(group_id);",
    "CREATE INDEX idx_debt_tx_debtor ON debt_transactions(debtor_id, occurred_at);",
    "CREATE INDEX idx_debt_tx_session ON debt_transactions(cashier_session_id);",
    "CREATE UNIQUE INDEX idx_debt_tx_payment_unique ON debt_transactions(payment_id) WHERE "
    "payment_id IS NOT NULL;",
    "CREATE INDEX idx_cash_movements_session ON cash_movements(cashier_session_id);",
    "CREATE UNIQUE INDEX idx_cash_movements_idempotency ON cash_movements(idempotency_key);",
};

constexpr std::string_view kV2Indexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_rtables_room ON restaurant_tables(room_id);",
    "CREATE INDEX IF NOT EXISTS idx_customers_phone ON customers(phone);",
    "CREATE INDEX IF NOT EXISTS idx_idempotency_expires ON idempotency_keys(expires_at);",
    "CREATE INDEX IF NOT EXISTS idx_status_events_order ON order_status_events(order_id, "
    "occurred_at);",
    "CREATE INDEX IF NOT EXISTS idx_status_events_synced ON order_status_events(synced_at);",
    "CREATE INDEX IF NOT EXISTS idx_outbox_next_attempt ON outbox_entries(next_attempt_at);",
    "CREATE INDEX IF NOT EXISTS idx_locks_expires ON order_locks(expires_at);",
};

// Live orders of one status in creation order serve the list filtered by status (its page and its
// count read the index alone) and the sales reports of a time range; the creation time alone
// serves a day's orders, deleted ones included; the completed orders by update time serve the
// kitchen board, which looks at every completed order of its window on each request (the index
// alone, row stamps included); the live orders of a cashier session by status serve the
// session's sales and its open orders, and those of a device by status and creation time the
// list of one device, which the status index alone would find only among every order of that
// status in the history.
constexpr std::string_view kOrderQueryIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_orders_live_status_created ON orders(status, created_at) "
    "WHERE deleted = 0;",
    "CREATE INDEX IF NOT EXISTS idx_orders_created ON orders(created_at);",
    "CREATE INDEX IF NOT EXISTS idx_orders_completed_updated ON "
    "orders(updated_at, version, id, status, deleted) WHERE deleted = 0 AND status = 'completed';",
    "CREATE INDEX IF NOT EXISTS idx_orders_live_session_status ON "
    "orders(cashier_session_id, status) WHERE deleted = 0;",
    "CREATE INDEX IF NOT EXISTS idx_orders_live_device_status ON "
    "orders(device_id, status, created_at) WHERE deleted = 0;",
};

// The drainer reads the outbox's live and dead key sets and counts on every pass; on a backlog
// of thousands of entries a scan of the table (payloads included) took tens of milliseconds of
// the database's time per pass, and this index alone answers them.
constexpr std::string_view kOutboxQueryIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_outbox_keys ON outbox_entries(dead_lettered_at, "
    "entity_type, entity_id);",
};

void run(Db& db, std::string_view sql, const CreationObserver& afterStatement) {
    db.executeScript(sql);
    if (afterStatement) afterStatement(sql);
}

}  // namespace

void createSchema(Db& db, const std::vector<const TableSchema*>& tables,
                  const CreationObserver& afterStatement) {
    db.transaction([&](Db& c) {
        for (const TableSchema* table : tables)
            run(c, table->createSql(), afterStatement);
        createIndexes(c, afterStatement);
        c.setUserVersion(kSchemaVersion);
    });
}

void createIndexes(Db& db, const CreationObserver& afterStatement) {
    for (std::string_view sql : kBaseIndexes)
        run(db, sql, afterStatement);
    createV2Indexes(db, afterStatement);
}

void createV2Indexes(Db& db, const CreationObserver& afterStatement) {
    for (std::string_view sql : kV2Indexes)
        run(db, sql, afterStatement);
}

void createOrderQueryIndexes(Db& db, const CreationObserver& afterStatement) {
    if (!tableExists(db, "orders")) return;
    Statement present = db.query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                                 "name IN ('idx_orders_live_status_created', 'idx_orders_created', "
                                 "'idx_orders_completed_updated', "
                                 "'idx_orders_live_session_status', "
                                 "'idx_orders_live_device_status');");
    present.step();
    if (present.int64At(0) < static_cast<std::int64_t>(std::size(kOrderQueryIndexes))) {
        kCreationLog.info("Building the order list indexes; on a long history this takes a while");
    }
    for (std::string_view sql : kOrderQueryIndexes)
        run(db, sql, afterStatement);
}

void createCloudOrderVersions(Db& db, const CreationObserver& afterStatement) {
    // Only beside a schema: a file whose creation stopped part way, or that this build cannot
    // create, must stay without tables so that the next opening creates the whole schema.
    if (!tableExists(db, "orders")) return;
    run(db,
        "CREATE TABLE IF NOT EXISTS cloud_order_versions (order_id TEXT NOT NULL PRIMARY KEY, "
        "cloud_version INTEGER NOT NULL);",
        afterStatement);
}

void createOutboxQueryIndexes(Db& db, const CreationObserver& afterStatement) {
    if (!tableExists(db, "outbox_entries")) return;
    for (std::string_view sql : kOutboxQueryIndexes)
        run(db, sql, afterStatement);
}

}  // namespace kelmor::db
