// The operational tables as a whole: the schema text SQLite keeps for each, the defaults the
// insert forms leave to the schema, the AUTOINCREMENT keys, and the texts their writers store.
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/database/all_tables.h"
#include "local_db/src/tables/aggregator_orders_table.h"
#include "local_db/src/tables/cash_movement_types_table.h"
#include "local_db/src/tables/cash_movements_table.h"
#include "local_db/src/tables/debt_transactions_table.h"
#include "local_db/src/tables/fiscal_outbox_entries_table.h"
#include "local_db/src/tables/kitchen_cancellations_table.h"
#include "local_db/src/tables/markings_table.h"
#include "local_db/src/tables/order_number_sequences_table.h"
#include "local_db/src/tables/order_returns_table.h"
#include "local_db/src/tables/orders_table.h"
#include "local_db/src/tables/outbox_entries_table.h"
#include "local_db/src/tables/payments_table.h"
#include "local_db/src/tables/reconciliation_state_table.h"
#include "local_db/src/tables/session_adoptions_table.h"
#include "local_db/src/tables/shifts_table.h"

#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::TempDatabase;

// A database file holding every table of the schema, created from the one list of tables.
class OperationalDatabase : public TempDatabase {
public:
    // Joins the CREATE statements of the listed tables into one script and runs it once, in list
    // order. Nothing is put between two statements, so createSql has to end its own. A test that
    // builds this class starts with empty tables, so ids begin at 1 and a lone insert gives a lone
    // row.
    OperationalDatabase() {
        std::string script;
        for (const TableSchema* schema : allTables())
            script += schema->createSql();
        run([script](Db& c) { c.executeScript(script); });
    }

    // The values of one row as SQL literals joined by "|", e.g. 'own'|0.0|0|NULL.
    std::string literals(const std::string& columns, const std::string& from) {
        // Reads just the first row, with no filter or order of its own, so callers either keep a
        // single row in the table or pass an aggregate such as group_concat. Only the first result
        // column is read, which is why columns has to be one SQL expression and not a list of
        // names.
        return run([sql = "SELECT " + columns + " FROM " + from](Db& c) {
            auto st = c.query(sql);
            // An empty table gives a marker text instead of a column read on a row that is not
            // there, so the caller's comparison fails with a readable value.
            if (!st.step()) return std::string("<no row>");
            return st.textAt(0);
        });
    }
};

// Builds one SQL expression from column names: source and total become quote(source) || '|' ||
// quote(total), which yields 'own'|0.0 for a new order. SQLite's quote turns NULL into the text
// NULL; without it a single NULL would make the whole || chain NULL. It also puts text in quotes,
// so an empty string shows as '' and cannot pass for NULL. The names go into the SQL as they are,
// so they must be valid column names.
std::string quotedJoin(std::initializer_list<const char*> columns) {
    std::string sql;
    for (const char* column : columns) {
        // An empty sql marks the first column, so the separator stands only between columns. An
        // empty list gives an empty string, which literals could not select.
        if (!sql.empty()) sql += " || '|' || ";
        sql += std::string("quote(") + column + ")";
    }
    return sql;
}

// One fixed instant for the required time columns. The inserts give these themselves, so they are
// not among the columns compared.
const DateTime kAt = DateTime::fromEpochSeconds(1'700'000'000);

// Inserts through the insert forms of the AUTOINCREMENT tables, with only the required members;
// each returns the id SQLite assigned.
std::int64_t insertOutboxEntry(Db& c) {
    // Nothing sets the attempts, the retry time or the dead-letter columns, so the schema fills
    // them. The values are the same on every call, yet the insert can be repeated: the table text
    // declares no unique column but id, and a new row gets a new one.
    return OutboxEntriesTable::insert(c, OutboxEntriesCompanion::insert({.entityType = "order",
                                                                         .entityId = "o1",
                                                                         .operation = "create",
                                                                         .payload = "{}",
                                                                         .createdAt = kAt}));
}
std::int64_t insertFiscalJob(Db& c) {
    // The status, the provider and the attempt count are left unset, so a new row starts from the
    // schema's 'PENDING' and 0.
    return FiscalOutboxEntriesTable::insert(
        c, FiscalOutboxEntriesCompanion::insert({.paymentId = "p1",
                                                 .operationType = 3,
                                                 .requestJson = "{}",
                                                 .createdAt = kAt,
                                                 .updatedAt = kAt}));
}
std::int64_t insertAdoption(Db& c) {
    return SessionAdoptionsTable::insert(
        c, SessionAdoptionsCompanion::insert({.deviceId = "d1",
                                              .adoptedSessionId = "cloud-s",
                                              .supersededSessionId = "local-s",
                                              .adoptedAt = kAt}));
}

// Works in two passes: first the order of the tables in allTables, then the text SQLite keeps for
// each of them. Whole texts are compared, so a change in column order, a default, a CHECK or even
// the spacing makes a case fail. An edit to a table's columns therefore needs the same edit in its
// case.
TEST(OperationalTables, StoredSchemaTextOfEveryTable) {
    struct Case {
        const char* table;
        // Split into raw strings that the compiler joins. A piece ends at the first closing
        // parenthesis followed by a quote, so the space after a comma has to stand inside the
        // piece. There is no final semicolon, since SQLite keeps the text without one.
        const char* sql;
    };
    // Written from the column tables, in the database's declaration order.
    const std::vector<Case> cases = {
        {"orders", R"(CREATE TABLE "orders" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
                   R"("order_type" TEXT NOT NULL, "source" TEXT NOT NULL DEFAULT 'own', )"
                   R"("status" TEXT NOT NULL, "table_id" TEXT NULL, "customer_phone" TEXT NULL, )"
                   R"("cashier_session_id" TEXT NULL, "total" REAL NOT NULL DEFAULT 0.0, )"
                   R"("discount" REAL NOT NULL DEFAULT 0.0, "version" INTEGER NOT NULL DEFAULT 0, )"
                   R"("cloud_lsn" INTEGER NULL, "reconciled_at" INTEGER NULL, )"
                   R"("created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, )"
                   R"("synced_at" INTEGER NULL, )"
                   R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
                   R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
        {"shifts", R"(CREATE TABLE "shifts" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
                   R"("user_id" TEXT NOT NULL, "status" TEXT NOT NULL, )"
                   R"("version" INTEGER NOT NULL DEFAULT 0, "cloud_lsn" INTEGER NULL, )"
                   R"("start_time" INTEGER NOT NULL, "end_time" INTEGER NULL, )"
                   R"("created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, )"
                   R"("synced_at" INTEGER NULL, )"
                   R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
                   R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
        {"payments", R"(CREATE TABLE "payments" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
                     R"("order_id" TEXT NOT NULL, "cashier_session_id" TEXT NULL, )"
                     R"("method" TEXT NOT NULL, "amount" REAL NOT NULL, "cloud_lsn" INTEGER NULL, )"
                     R"("created_at" INTEGER NOT NULL, "synced_at" INTEGER NULL, )"
                     R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
                     R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
        {"delivery_orders",
         R"(CREATE TABLE "delivery_orders" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
         R"("order_number" TEXT NOT NULL, "status" TEXT NOT NULL, )"
         R"("customer_phone" TEXT NOT NULL, "driver_id" TEXT NULL, )"
         R"("created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, )"
         R"("synced_at" INTEGER NULL, )"
         R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
         R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
        {"outbox_entries",
         R"(CREATE TABLE "outbox_entries" ()"
         R"("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "entity_type" TEXT NOT NULL, )"
         R"("entity_id" TEXT NOT NULL, "operation" TEXT NOT NULL, "payload" TEXT NOT NULL, )"
         R"("idempotency_key" TEXT NULL, "created_at" INTEGER NOT NULL, )"
         R"("attempts" INTEGER NOT NULL DEFAULT 0, "next_attempt_at" INTEGER NULL, )"
         R"("last_error" TEXT NULL, "dependency_type" TEXT NULL, "dependency_id" TEXT NULL, )"
         R"("dead_lettered_at" INTEGER NULL, "dead_letter_reason" TEXT NULL))"},
        {"idempotency_keys",
         R"(CREATE TABLE "idempotency_keys" ("key" TEXT NOT NULL, "method" TEXT NOT NULL, )"
         R"("path" TEXT NOT NULL, "status_code" INTEGER NOT NULL, )"
         R"("response_body" TEXT NOT NULL, "created_at" INTEGER NOT NULL, )"
         R"("expires_at" INTEGER NOT NULL, PRIMARY KEY ("key")))"},
        {"order_status_events",
         R"(CREATE TABLE "order_status_events" ("id" TEXT NOT NULL, )"
         R"("order_id" TEXT NOT NULL, "from_status" TEXT NULL, "to_status" TEXT NOT NULL, )"
         R"("device_id" TEXT NOT NULL, "employee_id" TEXT NULL, )"
         R"("priority" INTEGER NOT NULL, "cloud_lsn" INTEGER NULL, )"
         R"("occurred_at" INTEGER NOT NULL, "applied_at" INTEGER NOT NULL, )"
         R"("synced_at" INTEGER NULL, "raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
        {"order_locks",
         R"(CREATE TABLE "order_locks" ("order_id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
         R"("employee_id" TEXT NULL, "acquired_at" INTEGER NOT NULL, )"
         R"("expires_at" INTEGER NOT NULL, "last_heartbeat_at" INTEGER NOT NULL, )"
         R"(PRIMARY KEY ("order_id")))"},
        {"kitchen_cancellations",
         R"(CREATE TABLE "kitchen_cancellations" ("id" TEXT NOT NULL, )"
         R"("order_id" TEXT NOT NULL, "item_id" TEXT NOT NULL, "product_id" TEXT NOT NULL, )"
         R"("product_name" TEXT NOT NULL, "quantity" INTEGER NOT NULL, "weight" REAL NULL, )"
         R"("variant_name" TEXT NULL, "note" TEXT NULL, "reason" TEXT NULL, )"
         R"("created_at" INTEGER NOT NULL, "printed_at" INTEGER NULL, )"
         R"("kds_acked_at" INTEGER NULL, PRIMARY KEY ("id")))"},
        {"order_returns",
         R"(CREATE TABLE "order_returns" ("id" TEXT NOT NULL, "order_id" TEXT NOT NULL, )"
         R"("reason" TEXT NULL, "returned_by" TEXT NULL, )"
         R"("restock" INTEGER NOT NULL DEFAULT 1 CHECK ("restock" IN (0, 1)), )"
         R"("lines_json" TEXT NOT NULL, "refund_amount" REAL NOT NULL DEFAULT 0.0, )"
         R"("cash_refund" REAL NOT NULL DEFAULT 0.0, "card_refund" REAL NOT NULL DEFAULT 0.0, )"
         R"("cashier_session_id" TEXT NULL, "device_id" TEXT NULL, )"
         R"("idempotency_key" TEXT NOT NULL, "cloud_lsn" INTEGER NULL, )"
         R"("created_at" INTEGER NOT NULL, "synced_at" INTEGER NULL, )"
         R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
         R"(PRIMARY KEY ("id")))"},
        {"fiscal_outbox_entries",
         R"(CREATE TABLE "fiscal_outbox_entries" ()"
         R"("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "payment_id" TEXT NOT NULL, )"
         R"("shift_id" TEXT NULL, "operation_type" INTEGER NOT NULL, )"
         R"("request_json" TEXT NOT NULL, "provider" TEXT NOT NULL DEFAULT 'RAHMAT', )"
         R"("payload_format" TEXT NOT NULL DEFAULT 'RAHMAT_V1', "submission_token" TEXT NULL, )"
         R"("status" TEXT NOT NULL DEFAULT 'PENDING', )"
         R"("attempt_count" INTEGER NOT NULL DEFAULT 0, "last_attempt_at" INTEGER NULL, )"
         R"("fiscal_sign" TEXT NULL, "receipt_seq" TEXT NULL, "qr_url" TEXT NULL, )"
         R"("error" TEXT NULL, "created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, )"
         R"("commit_started_at" INTEGER NULL, "terminal_id" TEXT NULL))"},
        {"kds_stop_acks", R"(CREATE TABLE "kds_stop_acks" ("order_id" TEXT NOT NULL, )"
                          R"("device_id" TEXT NOT NULL, "acked_at" INTEGER NOT NULL, )"
                          R"(PRIMARY KEY ("order_id", "device_id")))"},
        {"reconciliation_state",
         R"(CREATE TABLE "reconciliation_state" ("branch_id" TEXT NOT NULL, )"
         R"("last_manifest_lsn" INTEGER NOT NULL DEFAULT 0, "last_run_at" INTEGER NULL, )"
         R"(PRIMARY KEY ("branch_id")))"},
        {"session_adoptions",
         R"(CREATE TABLE "session_adoptions" ()"
         R"("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "device_id" TEXT NOT NULL, )"
         R"("adopted_session_id" TEXT NOT NULL, "superseded_session_id" TEXT NOT NULL, )"
         R"("adopted_at" INTEGER NOT NULL, )"
         R"("resolved" INTEGER NOT NULL DEFAULT 0 CHECK ("resolved" IN (0, 1))))"},
        {"order_number_sequences",
         R"(CREATE TABLE "order_number_sequences" ("seq_date" TEXT NOT NULL, )"
         R"("last_number" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("seq_date")))"},
        {"markings", R"(CREATE TABLE "markings" ("code" TEXT NOT NULL, "product_id" TEXT NULL, )"
                     R"("product_name" TEXT NULL, "barcode" TEXT NULL, "status" TEXT NOT NULL, )"
                     R"("created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, )"
                     R"(PRIMARY KEY ("code")))"},
        {"debt_transactions",
         R"(CREATE TABLE "debt_transactions" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
         R"("direction" TEXT NOT NULL, "debtor_type" TEXT NULL, "debtor_id" TEXT NULL, )"
         R"("amount" REAL NOT NULL, "order_id" TEXT NULL, "payment_id" TEXT NULL, )"
         R"("method" TEXT NULL, "cashier_session_id" TEXT NULL, "employee_id" TEXT NULL, )"
         R"("occurred_at" INTEGER NOT NULL, "due_date" INTEGER NULL, "note" TEXT NULL, )"
         R"("cloud_lsn" INTEGER NULL, "created_at" INTEGER NOT NULL, )"
         R"("synced_at" INTEGER NULL, )"
         R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
         R"(PRIMARY KEY ("id")))"},
        {"cash_movements",
         R"(CREATE TABLE "cash_movements" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
         R"("cashier_session_id" TEXT NOT NULL, "movement_type_id" TEXT NOT NULL, )"
         R"("operation" TEXT NOT NULL, "amount" REAL NOT NULL, "note" TEXT NULL, )"
         R"("performed_by" TEXT NULL, "idempotency_key" TEXT NOT NULL, )"
         R"("cloud_lsn" INTEGER NULL, "occurred_at" INTEGER NOT NULL, )"
         R"("created_at" INTEGER NOT NULL, "synced_at" INTEGER NULL, )"
         R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
         R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
        {"cash_movement_types",
         R"(CREATE TABLE "cash_movement_types" ("id" TEXT NOT NULL, "name" TEXT NOT NULL, )"
         R"("operation" TEXT NOT NULL, )"
         R"("is_active" INTEGER NOT NULL DEFAULT 1 CHECK ("is_active" IN (0, 1)), )"
         R"("sort_order" INTEGER NOT NULL DEFAULT 0, "updated_at" INTEGER NOT NULL, )"
         R"(PRIMARY KEY ("id")))"},
        {"aggregator_orders", R"(CREATE TABLE "aggregator_orders" ("order_id" TEXT NOT NULL, )"
                              R"("source" TEXT NOT NULL, "external_id" TEXT NOT NULL, )"
                              R"("courier_phone" TEXT NULL, "courier_arrival_at" INTEGER NULL, )"
                              R"("queued_at" INTEGER NOT NULL, "received_at" INTEGER NOT NULL, )"
                              R"("acked_at" INTEGER NULL, "revision" INTEGER NOT NULL DEFAULT 1, )"
                              R"("acked_revision" INTEGER NULL, PRIMARY KEY ("order_id")))"},
        {"kitchen_print_jobs",
         R"(CREATE TABLE "kitchen_print_jobs" ()"
         R"("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "job_id" TEXT NOT NULL, )"
         R"("order_id" TEXT NOT NULL, "order_number" TEXT NULL, "job" TEXT NOT NULL, )"
         R"("queued_at_micros" INTEGER NOT NULL))"},
    };

    std::vector<std::string> expected;
    for (const Case& tc : cases)
        expected.emplace_back(tc.table);
    // The operational tables as the list of all tables places them.
    std::vector<std::string> registered;
    // Walks the registry and not the cases, so the result has the registry's order. A table that
    // is in no case is passed over. One missing from allTables leaves registered shorter than
    // expected and one listed twice leaves it longer, so both fail the comparison below.
    for (const TableSchema* schema : allTables()) {
        if (std::find(expected.begin(), expected.end(), schema->name()) != expected.end())
            registered.push_back(schema->name());
    }
    EXPECT_EQ(registered, expected) << "the registry lists every table once, in this order";

    // Created from the same list that was just checked: a table absent there is absent here too,
    // and the loop below reports it with the missing marker.
    OperationalDatabase db;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.table);
        // sqlite_master holds the CREATE text kept when the script ran, so this checks what
        // reached the database and not just what createSql returns. The closure takes its own
        // string of the table name, which is bound to the placeholder and not pasted into the SQL.
        const std::string stored = db.run([table = std::string(tc.table)](Db& c) {
            auto st =
                c.query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", table);
            return st.step() ? st.textAt(0) : std::string("<missing>");
        });
        // A std::string is compared with a const char*, so the characters count and not the
        // pointers.
        EXPECT_EQ(stored, tc.sql);
    }
}

// What an insert through the insert form, with only the required members, leaves to the
// schema: each defaulted column its default, each nullable column NULL.
TEST(OperationalTables, InsertFormsLeaveDefaultsToTheSchema) {
    // One table per case, with columns that the insert leaves to the schema. columns and expected
    // go by position: the first value belongs to the first name given to quotedJoin, so the two
    // have to be edited together.
    struct Case {
        const char* table;
        // insertOutboxEntry and its like fit here although they return an id: a std::function with
        // a void result drops it.
        std::function<void(Db&)> insert;
        std::string columns;
        const char* expected;
    };
    // In these lists the defaulted columns stand before the nullable ones, so an expected text
    // reads as the defaults followed by the NULLs.
    const std::vector<Case> cases = {
        {"orders",
         [](Db& c) {
             // source comes back in quotes because it is text. total and discount are REAL and
             // read 0.0, while version and deleted are INTEGER and read 0, so a column that
             // changed between these types is noticed too. The six columns after them are
             // nullable.
             OrdersTable::insert(c, OrdersCompanion::insert({.id = "o1",
                                                             .deviceId = "d1",
                                                             .orderType = "dineIn",
                                                             .status = "draft",
                                                             .createdAt = kAt,
                                                             .updatedAt = kAt,
                                                             .rawJson = "{}"}));
         },
         quotedJoin({"source", "total", "discount", "version", "deleted", "table_id",
                     "customer_phone", "cashier_session_id", "cloud_lsn", "reconciled_at",
                     "synced_at"}),
         "'own'|0.0|0.0|0|0|NULL|NULL|NULL|NULL|NULL|NULL"},
        {"payments",
         [](Db& c) {
             // amount is NOT NULL without a default, so it must be given. cashier_session_id may
             // stay NULL, so the table accepts a payment without a cashier session.
             PaymentsTable::insert(c, PaymentsCompanion::insert({.id = "p1",
                                                                 .deviceId = "d1",
                                                                 .orderId = "o1",
                                                                 .method = "cash",
                                                                 .amount = 10,
                                                                 .createdAt = kAt,
                                                                 .rawJson = "{}"}));
         },
         quotedJoin({"deleted", "cashier_session_id", "cloud_lsn", "synced_at"}),
         "0|NULL|NULL|NULL"},
        {"shifts",
         [](Db& c) {
             // start_time is required, while end_time is nullable, so an open shift can be stored
             // before its end is known.
             ShiftsTable::insert(c, ShiftsCompanion::insert({.id = "s1",
                                                             .deviceId = "d1",
                                                             .userId = "u1",
                                                             .status = "open",
                                                             .startTime = kAt,
                                                             .createdAt = kAt,
                                                             .updatedAt = kAt,
                                                             .rawJson = "{}"}));
         },
         quotedJoin({"version", "deleted", "cloud_lsn", "end_time", "synced_at"}),
         "0|0|NULL|NULL|NULL"},
        {"outbox_entries", insertOutboxEntry,
         quotedJoin({"attempts", "idempotency_key", "next_attempt_at", "last_error",
                     "dependency_type", "dependency_id", "dead_lettered_at", "dead_letter_reason"}),
         "0|NULL|NULL|NULL|NULL|NULL|NULL|NULL"},
        {"fiscal_outbox_entries", insertFiscalJob,
         quotedJoin({"provider", "payload_format", "status", "attempt_count", "shift_id",
                     "submission_token", "last_attempt_at", "fiscal_sign", "receipt_seq", "qr_url",
                     "error", "commit_started_at", "terminal_id"}),
         "'RAHMAT'|'RAHMAT_V1'|'PENDING'|0|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL"},
        {"reconciliation_state",
         [](Db& c) {
             // The branch id is the whole required input. The last manifest position then starts
             // at 0, and last_run_at stays NULL instead of holding a made-up time.
             ReconciliationStateTable::insert(
                 c, ReconciliationStateCompanion::insert({.branchId = "b1"}));
         },
         quotedJoin({"last_manifest_lsn", "last_run_at"}), "0|NULL"},
        {"order_number_sequences",
         [](Db& c) {
             // The date is text and also the primary key, so there is one row per date, and its
             // last_number starts at 0.
             OrderNumberSequencesTable::insert(
                 c, OrderNumberSequencesCompanion::insert({.seqDate = "2025-03-07"}));
         },
         quotedJoin({"last_number"}), "0"},
        {"debt_transactions",
         [](Db& c) {
             // Neither a debtor nor an order is required: debtor_type, debtor_id, order_id and
             // payment_id are nullable, so the table itself accepts a row that names none of them.
             // The expected text is one default and eleven NULLs.
             DebtTransactionsTable::insert(
                 c, DebtTransactionsCompanion::insert({.id = "t1",
                                                       .deviceId = "d1",
                                                       .direction = "REPAYMENT",
                                                       .amount = 5.5,
                                                       .occurredAt = kAt,
                                                       .createdAt = kAt}));
         },
         quotedJoin({"deleted", "debtor_type", "debtor_id", "order_id", "payment_id", "method",
                     "cashier_session_id", "employee_id", "due_date", "note", "cloud_lsn",
                     "synced_at"}),
         "0|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL"},
        {"cash_movements",
         [](Db& c) {
             // Unlike in payments and order_returns, cashier_session_id is NOT NULL here, so it
             // has to be given and is not among the compared columns. The same goes for
             // idempotency_key, which outbox_entries lets stay NULL.
             CashMovementsTable::insert(c, CashMovementsCompanion::insert({.id = "m1",
                                                                           .deviceId = "d1",
                                                                           .cashierSessionId = "s1",
                                                                           .movementTypeId = "mt1",
                                                                           .operation = "DEPOSIT",
                                                                           .amount = 100,
                                                                           .idempotencyKey = "k1",
                                                                           .occurredAt = kAt,
                                                                           .createdAt = kAt,
                                                                           .rawJson = "{}"}));
         },
         quotedJoin({"deleted", "note", "performed_by", "cloud_lsn", "synced_at"}),
         "0|NULL|NULL|NULL|NULL"},
        {"cash_movement_types",
         [](Db& c) {
             // A new type is active without being told so: is_active defaults to 1, unlike deleted
             // and resolved, whose default is 0.
             CashMovementTypesTable::insert(
                 c, CashMovementTypesCompanion::insert({.id = "mt1",
                                                        .name = "Inkassatsiya",
                                                        .operation = "WITHDRAWAL",
                                                        .updatedAt = kAt}));
         },
         quotedJoin({"is_active", "sort_order"}), "1|0"},
        {"order_returns",
         [](Db& c) {
             // restock defaults to 1, so a return that says nothing about it is stored with the
             // flag set. The three refund amounts are REAL and start at 0.0, so a row without them
             // can be summed without meeting a NULL.
             OrderReturnsTable::insert(c, OrderReturnsCompanion::insert({.id = "r1",
                                                                         .orderId = "o1",
                                                                         .linesJson = "[]",
                                                                         .idempotencyKey = "k1",
                                                                         .createdAt = kAt}));
         },
         quotedJoin({"restock", "refund_amount", "cash_refund", "card_refund", "deleted", "reason",
                     "returned_by", "cashier_session_id", "device_id", "cloud_lsn", "synced_at"}),
         "1|0.0|0.0|0.0|0|NULL|NULL|NULL|NULL|NULL|NULL"},
        {"session_adoptions", insertAdoption, quotedJoin({"id", "resolved"}), "1|0"},
        {"markings",
         [](Db& c) {
             // No column of markings has a default, so status must be given even for a new code;
             // only the three product details can be left out.
             MarkingsTable::insert(
                 c,
                 MarkingsCompanion::insert(
                     {.code = "010460", .status = "inSold", .createdAt = kAt, .updatedAt = kAt}));
         },
         quotedJoin({"product_id", "product_name", "barcode"}), "NULL|NULL|NULL"},
        {"aggregator_orders",
         [](Db& c) {
             // revision starts at 1 and acked_revision at NULL, so a new row can be told from one
             // whose first revision was acknowledged and has a number there.
             AggregatorOrdersTable::insert(
                 c, AggregatorOrdersCompanion::insert({.orderId = "o1",
                                                       .source = "uzumTezkor",
                                                       .externalId = "ext-1",
                                                       .queuedAt = kAt,
                                                       .receivedAt = kAt}));
         },
         quotedJoin(
             {"revision", "courier_phone", "courier_arrival_at", "acked_at", "acked_revision"}),
         "1|NULL|NULL|NULL|NULL"},
    };

    // Shared by the cases: each writes one row to a table of its own, so literals finds exactly
    // that row and session_adoptions gets id 1.
    OperationalDatabase db;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.table);
        // If an insert form left out a NOT NULL column that has no default, SQLite would reject
        // the row here, before the comparison.
        db.run([&](Db& c) { tc.insert(c); });
        EXPECT_EQ(db.literals(tc.columns, tc.table), tc.expected);
    }
}

// Three inserts give 1, 2 and 3, row 3 is deleted, and the next insert must give 4. AUTOINCREMENT
// makes SQLite record the largest id given so far for a table and count on from there, so an id
// held elsewhere cannot come to mean a later row.
TEST(OperationalTables, AutoIncrementKeysAreNeverReused) {
    struct Case {
        const char* table;
        std::function<std::int64_t(Db&)> insert;
    };
    const std::vector<Case> cases = {
        {"outbox_entries", insertOutboxEntry},
        {"fiscal_outbox_entries", insertFiscalJob},
        {"session_adoptions", insertAdoption},
    };

    // One database serves the three tables, yet each starts at 1, because SQLite keeps the counter
    // per table.
    OperationalDatabase db;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.table);
        // The whole sequence runs in one closure, so the delete falls between the third and the
        // fourth insert, and given collects the ids in the order they were assigned.
        const auto ids = db.run([&](Db& c) {
            std::vector<std::int64_t> given;
            for (int i = 0; i < 3; ++i)
                given.push_back(tc.insert(c));
            // The newest row goes: a plain rowid table would hand its id out again.
            c.execute("DELETE FROM \"" + std::string(tc.table) + "\" WHERE id = 3");
            // Without AUTOINCREMENT SQLite would take the largest id present plus one, here 2 + 1
            // = 3. The recorded counter still stands at 3, so the result is 4.
            given.push_back(tc.insert(c));
            return given;
        });
        EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4}));
        // The returned ids above still hold 3, the stored ones do not. group_concat turns the
        // three remaining rows into one, which is what lets literals read them together. Without
        // quotedJoin around it the result has no quotes.
        EXPECT_EQ(db.literals("group_concat(id, ',')", tc.table), "1,2,4");
    }
}

// The texts that other parts of the system select by, match on or show, exactly as fixed.
TEST(OperationalTables, TextsTheWritersStore) {
    // built owns its text, so the result of a builder function and a fixed constant can go through
    // the same comparison.
    struct Case {
        std::string built;
        const char* expected;
    };
    // entityKey joins type and id with a bar, and the same order|o1 stands inside the parent
    // reason. The numbers 8 and 422 are inputs of their cases, whereas the 50 in the retry text is
    // the value of kMaxAttempts, so changing that constant fails its case. inboundCursorKey adds a
    // suffix, so its key for b1 differs from the plain id. The expected texts are spelled out
    // because building them from the constants would let a changed constant change both sides.
    const std::vector<Case> cases = {
        {outbox::entityKey(outbox::kOrder, "o1"), "order|o1"},
        {outbox::maxAttemptsReason(8, "x"), "max attempts (8) exceeded: x"},
        {outbox::poisonReason(422, "y"), "poison (422): y"},
        {outbox::parentDeadLetteredReason(outbox::kOrder, "o1"), "parent order|o1 dead-lettered"},
        {outbox::sessionOpenRecoveryKey("s1"), "session-open-recovery-s1"},
        {outbox::reconcileOrderKey("o1"), "reconcile-order-o1"},
        {outbox::reconcilePaymentKey("p1"), "reconcile-payment-p1"},
        {std::string(fiscal_outbox::kShiftOperationNotRetried),
         "Smena operatsiyalari retry qilinmaydi"},
        {fiscal_outbox::permanentErrorText("bad sum"), "Tuzatib bo'lmaydigan xato: bad sum"},
        {fiscal_outbox::maxRetryErrorText(fiscal_outbox::kMaxAttempts, "timeout"),
         "Max retry (50) tugadi: timeout"},
        {std::string(kAggregatorChangeCancellationReason), "Uzum Tezkor o'zgartirdi"},
        {std::string(kDefaultMarkingStatus), "inSold"},
        {inboundCursorKey("b1"), "b1#inbound"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.expected);
        EXPECT_EQ(tc.built, tc.expected);
    }

    // The revival of retryable dead letters selects by these beginnings; a poison reason must
    // not match either of them.
    const std::string maxAttempts = outbox::maxAttemptsReason(8, "x");
    const std::string parent = outbox::parentDeadLetteredReason("order", "o1");
    const std::string poison = outbox::poisonReason(422, "y");
    // These three tie a prefix constant to the function that writes the text. If the wording
    // changed in one and not in the other, a selection by prefix would find no rows and give no
    // error.
    EXPECT_TRUE(maxAttempts.starts_with(outbox::kMaxAttemptsReasonPrefix));
    EXPECT_TRUE(parent.starts_with(outbox::kParentReasonPrefix));
    EXPECT_TRUE(poison.starts_with(outbox::kPoisonReasonPrefix));
    // An empty retryable prefix would pass the checks above, since any string starts with it, but
    // it fails here because the poison text would match it too.
    EXPECT_FALSE(poison.starts_with(outbox::kMaxAttemptsReasonPrefix));
    EXPECT_FALSE(poison.starts_with(outbox::kParentReasonPrefix));
}

}  // namespace
}  // namespace kelmor::db
