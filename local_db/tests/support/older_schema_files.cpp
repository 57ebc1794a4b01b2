/*
 * Replays a fixed list of schema changes into a SQLite file, so that tests can start from a
 * database as it stood at a chosen version. The list pairs each piece of SQL with a version
 * number; writeOlderFile runs the pieces up to the wanted version in list order, then the caller's
 * SQL, and then sets user_version. This happens on one connection and in one transaction, so the
 * file gets the whole schema with its stamp or neither. A failing statement becomes an exception
 * with SQLite's message and the SQL text, and the connection is closed on success and failure
 * alike.
 */
#include "local_db/tests/support/older_schema_files.h"

#include <sqlite3.h>

#include <stdexcept>

namespace kelmor::test {

namespace {

// One step of the replay. A version may own several entries: version 1 has 13 (twelve tables, then
// their indexes) and version 2 has 8. A version without an entry works too: there is none for 26,
// so a file of version 26 has the same tables as one of version 25 and differs only in its stamp.
// A new change belongs in its own entry with a new number, because editing an old entry also
// alters the files of the versions after it, which replay it too.
struct SchemaChange {
    int version;  // the first version that had it
    // May hold several statements, which run from first to last, and order counts both inside an
    // entry and between entries. In version 2 the index on restaurant_tables(room_id) has to
    // follow the entry that adds room_id, and in version 18 the index on provider follows the ADD
    // COLUMN in the same text. SQLite refuses to add a NOT NULL column without a non-null default,
    // hence the defaults on added columns such as orders.version and orders.source.
    const char* sql;
};

// What each version changed, in release order.
const SchemaChange kHistory[] = {
    {1, R"(CREATE TABLE products (id TEXT NOT NULL, device_id TEXT NOT NULL, name TEXT NOT NULL,
         category_id TEXT NOT NULL, price REAL NOT NULL,
         is_available INTEGER NOT NULL DEFAULT 1 CHECK (is_available IN (0, 1)),
         is_popular INTEGER NOT NULL DEFAULT 0 CHECK (is_popular IN (0, 1)),
         sort_order INTEGER NULL, created_at INTEGER NOT NULL,
         updated_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {1, R"(CREATE TABLE categories (id TEXT NOT NULL, device_id TEXT NOT NULL,
         name TEXT NOT NULL, sort_order INTEGER NULL,
         is_active INTEGER NOT NULL DEFAULT 1 CHECK (is_active IN (0, 1)),
         created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {1, R"(CREATE TABLE orders (id TEXT NOT NULL, device_id TEXT NOT NULL,
         order_type TEXT NOT NULL, status TEXT NOT NULL, table_id TEXT NULL,
         customer_phone TEXT NULL, total REAL NOT NULL DEFAULT 0.0,
         created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {1, R"(CREATE TABLE users (id TEXT NOT NULL, device_id TEXT NOT NULL, name TEXT NOT NULL,
         role TEXT NOT NULL, pin TEXT NOT NULL,
         is_active INTEGER NOT NULL DEFAULT 1 CHECK (is_active IN (0, 1)),
         created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {1, R"(CREATE TABLE restaurant_tables (id TEXT NOT NULL, device_id TEXT NOT NULL,
         number INTEGER NOT NULL, section TEXT NOT NULL, status TEXT NOT NULL,
         current_order_id TEXT NULL, created_at INTEGER NOT NULL,
         updated_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {1, R"(CREATE TABLE shifts (id TEXT NOT NULL, device_id TEXT NOT NULL,
         user_id TEXT NOT NULL, status TEXT NOT NULL, start_time INTEGER NOT NULL,
         end_time INTEGER NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
         synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {1, R"(CREATE TABLE payments (id TEXT NOT NULL, device_id TEXT NOT NULL,
         order_id TEXT NOT NULL, method TEXT NOT NULL, amount REAL NOT NULL,
         created_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {1, R"(CREATE TABLE reservations (id TEXT NOT NULL, device_id TEXT NOT NULL,
         customer_phone TEXT NOT NULL, date INTEGER NOT NULL, time TEXT NOT NULL,
         status TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
         synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {1, R"(CREATE TABLE discounts (id TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL,
         is_active INTEGER NOT NULL DEFAULT 1 CHECK (is_active IN (0, 1)),
         promo_code TEXT NULL, updated_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {1, R"(CREATE TABLE marketing_slides (id TEXT NOT NULL, type TEXT NOT NULL,
         sort_order INTEGER NULL, updated_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {1, R"(CREATE TABLE delivery_orders (id TEXT NOT NULL, device_id TEXT NOT NULL,
         order_number TEXT NOT NULL, status TEXT NOT NULL, customer_phone TEXT NOT NULL,
         driver_id TEXT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
         synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {1, R"(CREATE TABLE outbox_entries (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
         entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, operation TEXT NOT NULL,
         payload TEXT NOT NULL, created_at INTEGER NOT NULL,
         attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT NULL);)"},
    {1, R"(CREATE INDEX idx_products_category ON products(category_id);
     CREATE INDEX idx_categories_device ON categories(device_id);
     CREATE INDEX idx_orders_status ON orders(status);
     CREATE INDEX idx_orders_table ON orders(table_id);
     CREATE INDEX idx_users_role ON users(role);
     CREATE INDEX idx_rtables_status ON restaurant_tables(status);
     CREATE INDEX idx_shifts_user ON shifts(user_id);
     CREATE INDEX idx_payments_order ON payments(order_id);
     CREATE INDEX idx_reservations_date ON reservations(date);
     CREATE INDEX idx_delivery_status ON delivery_orders(status);
     CREATE INDEX idx_outbox_created ON outbox_entries(created_at);)"},
    {2, R"(CREATE TABLE rooms (id TEXT NOT NULL, name TEXT NOT NULL,
         capacity INTEGER NOT NULL DEFAULT 0, display_order INTEGER NOT NULL DEFAULT 0,
         active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
         service_fee_percent REAL NOT NULL DEFAULT 0.0,
         fixed_price REAL NOT NULL DEFAULT 0.0, hourly_price REAL NOT NULL DEFAULT 0.0,
         parent_room_id TEXT NULL, created_at INTEGER NOT NULL,
         updated_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {2, R"(CREATE TABLE stations (id TEXT NOT NULL, name TEXT NOT NULL,
         display_order INTEGER NOT NULL DEFAULT 0, color TEXT NULL,
         active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
         created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {2, R"(CREATE TABLE customers (id TEXT NOT NULL, name TEXT NOT NULL, phone TEXT NULL,
         email TEXT NULL, visit_count INTEGER NOT NULL DEFAULT 0,
         total_spent REAL NOT NULL DEFAULT 0.0, customer_group TEXT NULL,
         created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {2, R"(CREATE TABLE idempotency_keys (key TEXT NOT NULL, method TEXT NOT NULL,
         path TEXT NOT NULL, status_code INTEGER NOT NULL, response_body TEXT NOT NULL,
         created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, PRIMARY KEY (key));)"},
    {2, R"(CREATE TABLE order_status_events (id TEXT NOT NULL, order_id TEXT NOT NULL,
         from_status TEXT NULL, to_status TEXT NOT NULL, device_id TEXT NOT NULL,
         employee_id TEXT NULL, priority INTEGER NOT NULL, cloud_lsn INTEGER NULL,
         occurred_at INTEGER NOT NULL, applied_at INTEGER NOT NULL,
         synced_at INTEGER NULL, raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {2, R"(CREATE TABLE order_locks (order_id TEXT NOT NULL, device_id TEXT NOT NULL,
         employee_id TEXT NULL, acquired_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,
         last_heartbeat_at INTEGER NOT NULL, PRIMARY KEY (order_id));)"},
    {2, R"(ALTER TABLE orders ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
     ALTER TABLE orders ADD COLUMN cloud_lsn INTEGER NULL;
     ALTER TABLE restaurant_tables ADD COLUMN room_id TEXT NULL;
     ALTER TABLE restaurant_tables ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
     ALTER TABLE restaurant_tables ADD COLUMN cloud_lsn INTEGER NULL;
     ALTER TABLE shifts ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
     ALTER TABLE shifts ADD COLUMN cloud_lsn INTEGER NULL;
     ALTER TABLE outbox_entries ADD COLUMN idempotency_key TEXT NULL;
     ALTER TABLE outbox_entries ADD COLUMN next_attempt_at INTEGER NULL;)"},
    {2, R"(CREATE INDEX idx_rtables_room ON restaurant_tables(room_id);
     CREATE INDEX idx_customers_phone ON customers(phone);
     CREATE INDEX idx_idempotency_expires ON idempotency_keys(expires_at);
     CREATE INDEX idx_status_events_order ON order_status_events(order_id, occurred_at);
     CREATE INDEX idx_status_events_synced ON order_status_events(synced_at);
     CREATE INDEX idx_outbox_next_attempt ON outbox_entries(next_attempt_at);
     CREATE INDEX idx_locks_expires ON order_locks(expires_at);)"},
    {3, R"(ALTER TABLE users ADD COLUMN pin_hash TEXT NULL;
     ALTER TABLE users ADD COLUMN pin_updated_at INTEGER NULL;)"},
    {4, R"(ALTER TABLE outbox_entries ADD COLUMN dependency_type TEXT NULL;
     ALTER TABLE outbox_entries ADD COLUMN dependency_id TEXT NULL;
     ALTER TABLE outbox_entries ADD COLUMN dead_lettered_at INTEGER NULL;
     ALTER TABLE outbox_entries ADD COLUMN dead_letter_reason TEXT NULL;)"},
    {5, R"(CREATE TABLE product_printer_groups (product_id TEXT NOT NULL,
         group_id TEXT NOT NULL,
         created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
         PRIMARY KEY (product_id, group_id));
     CREATE INDEX idx_ppg_group ON product_printer_groups(group_id);)"},
    {6, R"(CREATE TABLE printer_groups (id TEXT NOT NULL, name TEXT NOT NULL,
         kind TEXT NOT NULL DEFAULT 'items', raw_json TEXT NOT NULL,
         updated_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
         PRIMARY KEY (id));)"},
    {7, R"(CREATE TABLE kitchen_cancellations (id TEXT NOT NULL, order_id TEXT NOT NULL,
         item_id TEXT NOT NULL, product_id TEXT NOT NULL, product_name TEXT NOT NULL,
         quantity INTEGER NOT NULL, variant_name TEXT NULL, note TEXT NULL,
         created_at INTEGER NOT NULL, PRIMARY KEY (id));
     CREATE INDEX idx_kitchen_cancel_order ON kitchen_cancellations(order_id);)"},
    {8, R"(CREATE TABLE fiscal_outbox_entries (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
         payment_id TEXT NOT NULL, shift_id TEXT NULL, operation_type INTEGER NOT NULL,
         request_json TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'PENDING',
         attempt_count INTEGER NOT NULL DEFAULT 0, last_attempt_at INTEGER NULL,
         fiscal_sign TEXT NULL, receipt_seq TEXT NULL, qr_url TEXT NULL, error TEXT NULL,
         created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
     CREATE INDEX idx_fiscal_outbox_status ON fiscal_outbox_entries(status, created_at);
     CREATE INDEX idx_fiscal_outbox_payment ON fiscal_outbox_entries(payment_id);)"},
    {9, R"(CREATE TABLE kds_groups (id TEXT NOT NULL, name TEXT NOT NULL, color TEXT NULL,
         display_order INTEGER NOT NULL DEFAULT 0,
         active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
         updated_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
         PRIMARY KEY (id));
     CREATE TABLE product_kds_groups (product_id TEXT NOT NULL, group_id TEXT NOT NULL,
         created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
         PRIMARY KEY (product_id, group_id));
     CREATE INDEX idx_pkg_group ON product_kds_groups(group_id);)"},
    {10, R"(ALTER TABLE payments ADD COLUMN cloud_lsn INTEGER NULL;
     CREATE TABLE reconciliation_state (branch_id TEXT NOT NULL,
         last_manifest_lsn INTEGER NOT NULL DEFAULT 0, last_run_at INTEGER NULL,
         PRIMARY KEY (branch_id));)"},
    {11, R"(ALTER TABLE orders ADD COLUMN reconciled_at INTEGER NULL;)"},
    {12, R"(ALTER TABLE orders ADD COLUMN cashier_session_id TEXT NULL;
     ALTER TABLE payments ADD COLUMN cashier_session_id TEXT NULL;)"},
    {13, R"(CREATE TABLE session_adoptions (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
         device_id TEXT NOT NULL, adopted_session_id TEXT NOT NULL,
         superseded_session_id TEXT NOT NULL, adopted_at INTEGER NOT NULL,
         resolved INTEGER NOT NULL DEFAULT 0 CHECK (resolved IN (0, 1)));)"},
    {14, R"(ALTER TABLE kitchen_cancellations ADD COLUMN reason TEXT NULL;)"},
    {15, R"(CREATE TABLE order_number_sequences (seq_date TEXT NOT NULL,
         last_number INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (seq_date));)"},
    {16, R"(CREATE TABLE markings (code TEXT NOT NULL, product_id TEXT NULL,
         product_name TEXT NULL, barcode TEXT NULL, status TEXT NOT NULL,
         created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (code));
     CREATE INDEX idx_markings_status ON markings(status);)"},
    {17, R"(ALTER TABLE products ADD COLUMN stock REAL NULL;
     ALTER TABLE products ADD COLUMN
         track_stock INTEGER NOT NULL DEFAULT 0 CHECK (track_stock IN (0, 1));
     ALTER TABLE products ADD COLUMN cloud_stock_last_seen REAL NULL;)"},
    {18, R"(ALTER TABLE fiscal_outbox_entries ADD COLUMN provider TEXT NOT NULL DEFAULT 'RAHMAT';
     ALTER TABLE fiscal_outbox_entries ADD COLUMN payload_format TEXT NOT NULL DEFAULT 'RAHMAT_V1';
     ALTER TABLE fiscal_outbox_entries ADD COLUMN submission_token TEXT NULL;
     CREATE INDEX idx_fiscal_outbox_provider_status ON fiscal_outbox_entries(provider,
         status, created_at);)"},
    {19, R"(ALTER TABLE users ADD COLUMN pin_lookup TEXT NULL;)"},
    {20, R"(ALTER TABLE kitchen_cancellations ADD COLUMN weight REAL NULL;)"},
    {21, R"(CREATE TABLE debt_transactions (id TEXT NOT NULL, device_id TEXT NOT NULL,
         direction TEXT NOT NULL, debtor_type TEXT NULL, debtor_id TEXT NULL,
         amount REAL NOT NULL, order_id TEXT NULL, payment_id TEXT NULL, method TEXT NULL,
         cashier_session_id TEXT NULL, employee_id TEXT NULL,
         occurred_at INTEGER NOT NULL, due_date INTEGER NULL, note TEXT NULL,
         cloud_lsn INTEGER NULL, created_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)), PRIMARY KEY (id));
     CREATE INDEX idx_debt_tx_debtor ON debt_transactions(debtor_id, occurred_at);
     CREATE INDEX idx_debt_tx_session ON debt_transactions(cashier_session_id);
     CREATE UNIQUE INDEX idx_debt_tx_payment_unique ON debt_transactions(payment_id)
         WHERE payment_id IS NOT NULL;)"},
    {22, R"(CREATE TABLE cash_movements (id TEXT NOT NULL, device_id TEXT NOT NULL,
         cashier_session_id TEXT NOT NULL, movement_type_id TEXT NOT NULL,
         operation TEXT NOT NULL, amount REAL NOT NULL, note TEXT NULL,
         performed_by TEXT NULL, idempotency_key TEXT NOT NULL, cloud_lsn INTEGER NULL,
         occurred_at INTEGER NOT NULL, created_at INTEGER NOT NULL,
         synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));
     CREATE INDEX idx_cash_movements_session ON cash_movements(cashier_session_id);
     CREATE UNIQUE INDEX idx_cash_movements_idempotency ON cash_movements(idempotency_key);)"},
    {23, R"(CREATE TABLE cash_movement_types (id TEXT NOT NULL, name TEXT NOT NULL,
         operation TEXT NOT NULL,
         is_active INTEGER NOT NULL DEFAULT 1 CHECK (is_active IN (0, 1)),
         sort_order INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL,
         PRIMARY KEY (id));)"},
    {24, R"(ALTER TABLE orders ADD COLUMN discount REAL NOT NULL DEFAULT 0.0;)"},
    {25, R"(CREATE INDEX idx_orders_session ON orders(cashier_session_id);
     CREATE INDEX idx_payments_session ON payments(cashier_session_id);)"},
    {27, R"(ALTER TABLE kitchen_cancellations ADD COLUMN printed_at INTEGER NULL;
     ALTER TABLE kitchen_cancellations ADD COLUMN kds_acked_at INTEGER NULL;)"},
    {28, R"(CREATE TABLE kds_stop_acks (order_id TEXT NOT NULL, device_id TEXT NOT NULL,
         acked_at INTEGER NOT NULL, PRIMARY KEY (order_id, device_id));)"},
    {29, R"(CREATE TABLE recipes (id TEXT NOT NULL, product_id TEXT NULL,
         ingredient_id TEXT NULL, output_quantity REAL NOT NULL DEFAULT 1.0,
         output_uom TEXT NULL, active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
         updated_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
         PRIMARY KEY (id));
     CREATE TABLE recipe_items (id TEXT NOT NULL, recipe_id TEXT NOT NULL,
         ingredient_id TEXT NOT NULL, gross_quantity REAL NOT NULL DEFAULT 0.0,
         net_quantity REAL NOT NULL DEFAULT 0.0, sort_order INTEGER NOT NULL DEFAULT 0,
         optional INTEGER NOT NULL DEFAULT 0 CHECK (optional IN (0, 1)), PRIMARY KEY (id));
     CREATE TABLE ingredients (id TEXT NOT NULL, name TEXT NOT NULL, base_uom TEXT NULL,
         has_recipe INTEGER NOT NULL DEFAULT 0 CHECK (has_recipe IN (0, 1)),
         updated_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
         PRIMARY KEY (id));)"},
    {30, R"(ALTER TABLE orders ADD COLUMN source TEXT NOT NULL DEFAULT 'own';)"},
    {31, R"(CREATE TABLE aggregator_orders (order_id TEXT NOT NULL, source TEXT NOT NULL,
         external_id TEXT NOT NULL, courier_phone TEXT NULL,
         courier_arrival_at INTEGER NULL, queued_at INTEGER NOT NULL,
         received_at INTEGER NOT NULL, acked_at INTEGER NULL, PRIMARY KEY (order_id));)"},
    {32, R"(ALTER TABLE aggregator_orders ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;
     ALTER TABLE aggregator_orders ADD COLUMN acked_revision INTEGER NULL;)"},
    {33, R"(CREATE TABLE combos (id TEXT NOT NULL, device_id TEXT NOT NULL, name TEXT NOT NULL,
         category_id TEXT NOT NULL, price REAL NOT NULL, sort_order INTEGER NULL,
         updated_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
         raw_json TEXT NOT NULL, PRIMARY KEY (id));)"},
    {34, R"(CREATE TABLE order_returns (id TEXT NOT NULL, order_id TEXT NOT NULL,
         reason TEXT NULL, returned_by TEXT NULL,
         restock INTEGER NOT NULL DEFAULT 1 CHECK (restock IN (0, 1)),
         lines_json TEXT NOT NULL, refund_amount REAL NOT NULL DEFAULT 0.0,
         cashier_session_id TEXT NULL, device_id TEXT NULL, idempotency_key TEXT NOT NULL,
         cloud_lsn INTEGER NULL, created_at INTEGER NOT NULL, synced_at INTEGER NULL,
         deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)), PRIMARY KEY (id));)"},
    {35, R"(ALTER TABLE order_returns ADD COLUMN cash_refund REAL NOT NULL DEFAULT 0.0;
     ALTER TABLE order_returns ADD COLUMN card_refund REAL NOT NULL DEFAULT 0.0;)"},
    {36, R"(ALTER TABLE fiscal_outbox_entries ADD COLUMN commit_started_at INTEGER NULL;)"},
    {37, R"(ALTER TABLE fiscal_outbox_entries ADD COLUMN terminal_id TEXT NULL;)"},
};

void exec(sqlite3* handle, const std::string& sql) {
    // On an error sqlite3_exec points this at a message it has allocated, and the caller then owns
    // that memory.
    char* error = nullptr;
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // Copied before the buffer is freed, since the exception still needs the words. The
        // pointer can be null even after a failure, for instance when SQLite had no memory for the
        // message, and a std::string must not be built from null, hence the fallback.
        const std::string message = error ? error : "unknown error";
        // The buffer comes from SQLite's own allocator, so it has to go back through sqlite3_free
        // and not through free or delete. A null pointer is accepted.
        sqlite3_free(error);
        // Carries the entire text handed in, so for an entry with several statements it is
        // SQLite's message that has to tell which one failed. A second CREATE TABLE products, for
        // example, is reported as "table products already exists in: " followed by the SQL.
        throw std::runtime_error(message + " in: " + sql);
    }
}

}  // namespace

// The path should name a file without these tables. SQLite opens an existing database just as
// readily, but CREATE TABLE products would then fail, the transaction would roll back and the old
// contents would stay. Take version 3 on a new file: the 13 entries of version 1, the 8 of version
// 2 and the single one of version 3 run, 22 in all, so users has pin_hash while outbox_entries has
// no dependency_type yet. After the caller's SQL, user_version becomes 3.
void writeOlderFile(const std::string& path, int version, const std::string& extraSql) {
    // Checked before the file is opened, so a refused version leaves nothing on disk. The upper
    // bound matches the last entry of kHistory and has to move with it, or an entry for version 38
    // could never be replayed. Zero and negative numbers are turned away because no entry would
    // match and the file would get a stamp without tables.
    if (version < 1 || version > 37) throw std::invalid_argument("no older version " + path);
    sqlite3* handle = nullptr;
    // Opens for reading and writing and creates the file if there is none. Only the file is
    // created, not its directory, so a path into a missing directory ends in the exception below.
    if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) {
        // A failed open usually still hands back a handle, and that one has to be closed too. It
        // is null only when SQLite could not allocate it, and closing null does nothing.
        sqlite3_close(handle);
        throw std::runtime_error("cannot open " + path);
    }
    // The handle is a plain pointer with no owner to clean up after it, so an exception between
    // here and the end of the block has to pass through the catch, or the connection would stay
    // open.
    try {
        // Makes the file all or nothing. Without an explicit transaction each statement would
        // commit on its own, and an error in the extra SQL would leave a file that has its tables
        // but still a user_version of 0. It also spares a separate commit, with its writes to
        // disk, for each of the many statements.
        exec(handle, "BEGIN;");
        // Goes through the array as written and sorts nothing, so the order of entries is the
        // order of execution. Later entries rely on that: the ALTER TABLE of version 32 needs
        // aggregator_orders from 31, and the indexes of 25 need the cashier_session_id columns
        // from 12.
        for (const SchemaChange& change : kHistory) {
            // Selects by number, not by position, so gaps and repeated numbers both work. Added
            // columns land at the end of their table, which settles the column order: orders
            // starts with 12 columns, gains version and cloud_lsn in 2, reconciled_at in 11 and
            // cashier_session_id in 12, so at version 12 it has 16. An INSERT without a column
            // list in the extra SQL must follow that order.
            if (change.version <= version) exec(handle, change.sql);
        }
        // Shares the transaction, so a row that breaks a constraint, say a user with is_active =
        // 2, takes the schema down with it. The text must not start or end a transaction itself: a
        // BEGIN fails because one is already open, and a COMMIT or ROLLBACK would end this one
        // early and make the COMMIT below fail. It can use only what the chosen version has; a row
        // that names orders.discount needs version 24 or later.
        exec(handle, extraSql);
        exec(handle, "PRAGMA user_version = " + std::to_string(version) + "; COMMIT;");
    } catch (...) {
        // Closing a connection with an open transaction rolls it back, so no ROLLBACK is needed.
        // sqlite3_exec finalizes its statements even after an error, so none is left over to keep
        // the connection from closing.
        sqlite3_close(handle);
        // Passes on the same exception, so the caller still gets the message built in exec.
        throw;
    }
    // Reached only once the COMMIT has gone through. The caller can then open the finished file
    // without this connection holding it.
    sqlite3_close(handle);
}

}  // namespace kelmor::test
