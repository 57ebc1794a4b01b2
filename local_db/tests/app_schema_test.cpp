// A new file: every table in declaration order, exactly the indexes of a new file (and those
// every opening adds), version 38, all or nothing; a current file opened again runs no schema
// statement.
#include "local_db/src/database/all_tables.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_creation.h"
#include "local_db/tests/support/schema_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::db {
namespace {

using test::openOnce;
using test::TempDir;
using NamedSql = std::pair<std::string, std::string>;

// The order of these 39 names is part of the expectation: expectWholeSchema compares it position
// by position with what the file lists, so a table declared elsewhere in the sequence fails even
// when all of them exist. A table added here also changes the 39 in the statement count of
// OpeningACurrentFileChangesNoSchema.
const std::vector<std::string> kTablesInDeclarationOrder = {
    "products",
    "combos",
    "categories",
    "orders",
    "users",
    "restaurant_tables",
    "shifts",
    "payments",
    "reservations",
    "discounts",
    "marketing_slides",
    "delivery_orders",
    "outbox_entries",
    "rooms",
    "stations",
    "customers",
    "idempotency_keys",
    "order_status_events",
    "order_locks",
    "product_printer_groups",
    "printer_groups",
    "kitchen_cancellations",
    "order_returns",
    "fiscal_outbox_entries",
    "kds_groups",
    "product_kds_groups",
    "kds_stop_acks",
    "reconciliation_state",
    "session_adoptions",
    "order_number_sequences",
    "markings",
    "debt_transactions",
    "cash_movements",
    "cash_movement_types",
    "recipes",
    "recipe_items",
    "ingredients",
    "aggregator_orders",
    "kitchen_print_jobs",
};

// The indexes of a new file as SQLite stores them, in the order they are created.
const std::vector<NamedSql> kIndexesOfANewFile = {
    {"idx_products_category", "CREATE INDEX idx_products_category ON products(category_id)"},
    {"idx_products_device", "CREATE INDEX idx_products_device ON products(device_id)"},
    {"idx_products_synced", "CREATE INDEX idx_products_synced ON products(synced_at)"},
    {"idx_categories_device", "CREATE INDEX idx_categories_device ON categories(device_id)"},
    {"idx_orders_status", "CREATE INDEX idx_orders_status ON orders(status)"},
    {"idx_orders_device", "CREATE INDEX idx_orders_device ON orders(device_id)"},
    {"idx_orders_table", "CREATE INDEX idx_orders_table ON orders(table_id)"},
    {"idx_orders_synced", "CREATE INDEX idx_orders_synced ON orders(synced_at)"},
    {"idx_orders_updated", "CREATE INDEX idx_orders_updated ON orders(updated_at)"},
    {"idx_orders_session", "CREATE INDEX idx_orders_session ON orders(cashier_session_id)"},
    {"idx_users_role", "CREATE INDEX idx_users_role ON users(role)"},
    {"idx_rtables_status", "CREATE INDEX idx_rtables_status ON restaurant_tables(status)"},
    {"idx_shifts_user", "CREATE INDEX idx_shifts_user ON shifts(user_id)"},
    {"idx_shifts_status", "CREATE INDEX idx_shifts_status ON shifts(status)"},
    {"idx_payments_order", "CREATE INDEX idx_payments_order ON payments(order_id)"},
    {"idx_payments_session", "CREATE INDEX idx_payments_session ON payments(cashier_session_id)"},
    {"idx_reservations_date", "CREATE INDEX idx_reservations_date ON reservations(date)"},
    {"idx_delivery_status", "CREATE INDEX idx_delivery_status ON delivery_orders(status)"},
    {"idx_outbox_created", "CREATE INDEX idx_outbox_created ON outbox_entries(created_at)"},
    {"idx_ppg_group", "CREATE INDEX idx_ppg_group ON product_printer_groups(group_id)"},
    {"idx_fiscal_outbox_status",
     "CREATE INDEX idx_fiscal_outbox_status ON fiscal_outbox_entries(status, created_at)"},
    {"idx_fiscal_outbox_payment",
     "CREATE INDEX idx_fiscal_outbox_payment ON fiscal_outbox_entries(payment_id)"},
    {"idx_pkg_group", "CREATE INDEX idx_pkg_group ON product_kds_groups(group_id)"},
    {"idx_debt_tx_debtor",
     "CREATE INDEX idx_debt_tx_debtor ON debt_transactions(debtor_id, occurred_at)"},
    {"idx_debt_tx_session",
     "CREATE INDEX idx_debt_tx_session ON debt_transactions(cashier_session_id)"},
    {"idx_debt_tx_payment_unique", "CREATE UNIQUE INDEX idx_debt_tx_payment_unique ON "
                                   "debt_transactions(payment_id) WHERE payment_id IS NOT NULL"},
    {"idx_cash_movements_session",
     "CREATE INDEX idx_cash_movements_session ON cash_movements(cashier_session_id)"},
    {"idx_cash_movements_idempotency",
     "CREATE UNIQUE INDEX idx_cash_movements_idempotency ON cash_movements(idempotency_key)"},
    {"idx_rtables_room", "CREATE INDEX idx_rtables_room ON restaurant_tables(room_id)"},
    {"idx_customers_phone", "CREATE INDEX idx_customers_phone ON customers(phone)"},
    {"idx_idempotency_expires",
     "CREATE INDEX idx_idempotency_expires ON idempotency_keys(expires_at)"},
    {"idx_status_events_order",
     "CREATE INDEX idx_status_events_order ON order_status_events(order_id, occurred_at)"},
    {"idx_status_events_synced",
     "CREATE INDEX idx_status_events_synced ON order_status_events(synced_at)"},
    {"idx_outbox_next_attempt",
     "CREATE INDEX idx_outbox_next_attempt ON outbox_entries(next_attempt_at)"},
    {"idx_locks_expires", "CREATE INDEX idx_locks_expires ON order_locks(expires_at)"},
};

// Added by every opening after the creation, whatever the version.
const std::vector<NamedSql> kOrderQueryIndexes = {
    {"idx_orders_live_status_created",
     "CREATE INDEX idx_orders_live_status_created ON orders(status, created_at) WHERE deleted = 0"},
    {"idx_orders_created", "CREATE INDEX idx_orders_created ON orders(created_at)"},
    {"idx_orders_completed_updated", "CREATE INDEX idx_orders_completed_updated ON "
                                     "orders(updated_at, version, id, status, deleted) "
                                     "WHERE deleted = 0 AND status = 'completed'"},
    {"idx_orders_live_session_status", "CREATE INDEX idx_orders_live_session_status ON "
                                       "orders(cashier_session_id, status) WHERE deleted = 0"},
    {"idx_orders_live_device_status", "CREATE INDEX idx_orders_live_device_status ON "
                                      "orders(device_id, status, created_at) WHERE deleted = 0"},
};
// Added by every opening too, after the order query indexes.
const std::vector<NamedSql> kOutboxQueryIndexes = {
    {"idx_outbox_keys",
     "CREATE INDEX idx_outbox_keys ON outbox_entries(dead_lettered_at, entity_type, entity_id)"},
};

// A macro and not a constant, because string literals join only when the compiler sees them side
// by side. In printer_groups the piece before it ends with the space after NOT NULL and the piece
// after it starts with the comma, so the joined text has no lost or doubled space; the comparison
// is exact.
#define NOW_DEFAULT R"(DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)))"

// The reference tables as SQLite stores their definitions.
const std::vector<NamedSql> kReferenceTables = {
    {"products", R"(CREATE TABLE "products" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
                 R"("name" TEXT NOT NULL, "category_id" TEXT NOT NULL, "price" REAL NOT NULL, )"
                 R"("is_available" INTEGER NOT NULL DEFAULT 1 CHECK ("is_available" IN (0, 1)), )"
                 R"("is_popular" INTEGER NOT NULL DEFAULT 0 CHECK ("is_popular" IN (0, 1)), )"
                 R"("sort_order" INTEGER NULL, "created_at" INTEGER NOT NULL, )"
                 R"("updated_at" INTEGER NOT NULL, "synced_at" INTEGER NULL, )"
                 R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
                 R"("raw_json" TEXT NOT NULL, "stock" REAL NULL, )"
                 R"("track_stock" INTEGER NOT NULL DEFAULT 0 CHECK ("track_stock" IN (0, 1)), )"
                 R"("cloud_stock_last_seen" REAL NULL, PRIMARY KEY ("id")))"},
    {"combos", R"(CREATE TABLE "combos" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
               R"("name" TEXT NOT NULL, "category_id" TEXT NOT NULL, "price" REAL NOT NULL, )"
               R"("sort_order" INTEGER NULL, "updated_at" INTEGER NOT NULL, )"
               R"("synced_at" INTEGER NULL, )"
               R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
               R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
    {"categories", R"(CREATE TABLE "categories" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
                   R"("name" TEXT NOT NULL, "sort_order" INTEGER NULL, )"
                   R"("is_active" INTEGER NOT NULL DEFAULT 1 CHECK ("is_active" IN (0, 1)), )"
                   R"("created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, )"
                   R"("synced_at" INTEGER NULL, )"
                   R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
                   R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
    {"users", R"(CREATE TABLE "users" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
              R"("name" TEXT NOT NULL, "role" TEXT NOT NULL, "pin" TEXT NOT NULL, )"
              R"("pin_hash" TEXT NULL, "pin_lookup" TEXT NULL, "pin_updated_at" INTEGER NULL, )"
              R"("is_active" INTEGER NOT NULL DEFAULT 1 CHECK ("is_active" IN (0, 1)), )"
              R"("created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, )"
              R"("synced_at" INTEGER NULL, )"
              R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
              R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
    {"restaurant_tables",
     R"(CREATE TABLE "restaurant_tables" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
     R"("room_id" TEXT NULL, "number" INTEGER NOT NULL, "section" TEXT NOT NULL, )"
     R"("status" TEXT NOT NULL, "current_order_id" TEXT NULL, )"
     R"("version" INTEGER NOT NULL DEFAULT 0, "cloud_lsn" INTEGER NULL, )"
     R"("created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, "synced_at" INTEGER NULL, )"
     R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
     R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
    {"reservations",
     R"(CREATE TABLE "reservations" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, )"
     R"("customer_phone" TEXT NOT NULL, "date" INTEGER NOT NULL, "time" TEXT NOT NULL, )"
     R"("status" TEXT NOT NULL, "created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, )"
     R"("synced_at" INTEGER NULL, )"
     R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
     R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
    {"discounts", R"(CREATE TABLE "discounts" ("id" TEXT NOT NULL, "name" TEXT NOT NULL, )"
                  R"("type" TEXT NOT NULL, )"
                  R"("is_active" INTEGER NOT NULL DEFAULT 1 CHECK ("is_active" IN (0, 1)), )"
                  R"("promo_code" TEXT NULL, "updated_at" INTEGER NOT NULL, )"
                  R"("synced_at" INTEGER NULL, )"
                  R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
                  R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
    {"marketing_slides",
     R"(CREATE TABLE "marketing_slides" ("id" TEXT NOT NULL, "type" TEXT NOT NULL, )"
     R"("sort_order" INTEGER NULL, "updated_at" INTEGER NOT NULL, "synced_at" INTEGER NULL, )"
     R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
     R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
    {"rooms",
     R"(CREATE TABLE "rooms" ("id" TEXT NOT NULL, "name" TEXT NOT NULL, )"
     R"("capacity" INTEGER NOT NULL DEFAULT 0, "display_order" INTEGER NOT NULL DEFAULT 0, )"
     R"("active" INTEGER NOT NULL DEFAULT 1 CHECK ("active" IN (0, 1)), )"
     R"("service_fee_percent" REAL NOT NULL DEFAULT 0.0, )"
     R"("fixed_price" REAL NOT NULL DEFAULT 0.0, )"
     R"("hourly_price" REAL NOT NULL DEFAULT 0.0, "parent_room_id" TEXT NULL, )"
     R"("created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, )"
     R"("synced_at" INTEGER NULL, )"
     R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
     R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
    {"stations", R"(CREATE TABLE "stations" ("id" TEXT NOT NULL, "name" TEXT NOT NULL, )"
                 R"("display_order" INTEGER NOT NULL DEFAULT 0, "color" TEXT NULL, )"
                 R"("active" INTEGER NOT NULL DEFAULT 1 CHECK ("active" IN (0, 1)), )"
                 R"("created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, )"
                 R"("synced_at" INTEGER NULL, )"
                 R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
                 R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
    {"customers", R"(CREATE TABLE "customers" ("id" TEXT NOT NULL, "name" TEXT NOT NULL, )"
                  R"("phone" TEXT NULL, "email" TEXT NULL, )"
                  R"("visit_count" INTEGER NOT NULL DEFAULT 0, )"
                  R"("total_spent" REAL NOT NULL DEFAULT 0.0, "customer_group" TEXT NULL, )"
                  R"("created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, )"
                  R"("synced_at" INTEGER NULL, )"
                  R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), )"
                  R"("raw_json" TEXT NOT NULL, PRIMARY KEY ("id")))"},
    {"product_printer_groups",
     R"(CREATE TABLE "product_printer_groups" ("product_id" TEXT NOT NULL, )"
     R"("group_id" TEXT NOT NULL, "created_at" INTEGER NOT NULL )" NOW_DEFAULT
     R"(, PRIMARY KEY ("product_id", "group_id")))"},
    {"printer_groups",
     R"(CREATE TABLE "printer_groups" ("id" TEXT NOT NULL, "name" TEXT NOT NULL, )"
     R"("kind" TEXT NOT NULL DEFAULT 'items', "raw_json" TEXT NOT NULL, )"
     R"("updated_at" INTEGER NOT NULL )" NOW_DEFAULT R"(, PRIMARY KEY ("id")))"},
    {"kds_groups", R"(CREATE TABLE "kds_groups" ("id" TEXT NOT NULL, "name" TEXT NOT NULL, )"
                   R"("color" TEXT NULL, "display_order" INTEGER NOT NULL DEFAULT 0, )"
                   R"("active" INTEGER NOT NULL DEFAULT 1 CHECK ("active" IN (0, 1)), )"
                   R"("updated_at" INTEGER NOT NULL )" NOW_DEFAULT R"(, PRIMARY KEY ("id")))"},
    {"product_kds_groups", R"(CREATE TABLE "product_kds_groups" ("product_id" TEXT NOT NULL, )"
                           R"("group_id" TEXT NOT NULL, "created_at" INTEGER NOT NULL )" NOW_DEFAULT
                           R"(, PRIMARY KEY ("product_id", "group_id")))"},
    {"recipes", R"(CREATE TABLE "recipes" ("id" TEXT NOT NULL, "product_id" TEXT NULL, )"
                R"("ingredient_id" TEXT NULL, "output_quantity" REAL NOT NULL DEFAULT 1.0, )"
                R"("output_uom" TEXT NULL, )"
                R"("active" INTEGER NOT NULL DEFAULT 1 CHECK ("active" IN (0, 1)), )"
                R"("updated_at" INTEGER NOT NULL )" NOW_DEFAULT R"(, PRIMARY KEY ("id")))"},
    {"recipe_items",
     R"(CREATE TABLE "recipe_items" ("id" TEXT NOT NULL, "recipe_id" TEXT NOT NULL, )"
     R"("ingredient_id" TEXT NOT NULL, "gross_quantity" REAL NOT NULL DEFAULT 0.0, )"
     R"("net_quantity" REAL NOT NULL DEFAULT 0.0, "sort_order" INTEGER NOT NULL DEFAULT 0, )"
     R"("optional" INTEGER NOT NULL DEFAULT 0 CHECK ("optional" IN (0, 1)), )"
     R"(PRIMARY KEY ("id")))"},
    {"ingredients", R"(CREATE TABLE "ingredients" ("id" TEXT NOT NULL, "name" TEXT NOT NULL, )"
                    R"("base_uom" TEXT NULL, )"
                    R"("has_recipe" INTEGER NOT NULL DEFAULT 0 CHECK ("has_recipe" IN (0, 1)), )"
                    R"("updated_at" INTEGER NOT NULL )" NOW_DEFAULT R"(, PRIMARY KEY ("id")))"},
};

// Keeps order and duplicates, so comparing the result with a list also checks the sequence and
// catches a name that is stored twice.
std::vector<std::string> namesOf(const std::vector<NamedSql>& objects) {
    std::vector<std::string> names;
    for (const auto& [name, sql] : objects)
        names.push_back(name);
    return names;
}

// What a file holds, read through a connection of its own.
struct FileSchema {
    // Differs from the 0 that SQLite reports for a file whose user_version was never set, which is
    // the value a stopped creation must leave.
    int version = -1;
    std::string journalMode;
    std::vector<NamedSql> tables;
    std::vector<NamedSql> indexes;
};

// Passes no schema hooks, so looking at the file asks for neither creation nor upgrade: after a
// stopped creation it reports what the stop left behind.
FileSchema schemaOf(const std::string& path) {
    auto c = Db::open(path);
    FileSchema schema;
    schema.version = c->userVersion();
    auto st = c->query("PRAGMA journal_mode");
    st.step();
    schema.journalMode = st.textAt(0);
    schema.tables = test::schemaObjects(*c, "table");
    schema.indexes = test::schemaObjects(*c, "index");
    return schema;
}

// Compares tables by name only, but indexes by name and SQL together; table texts are the business
// of StoredDefinitionsOfTheReferenceTables. The checks are EXPECT, so a wrong table list does not
// hide a wrong index list.
void expectWholeSchema(const FileSchema& schema) {
    EXPECT_EQ(schema.version, 38);
    // Beside the schema's own tables, every opening makes sure of the cloud's order versions
    // and of the order status tallies.
    std::vector<std::string> tables = kTablesInDeclarationOrder;
    // These follow the 39 declared tables because they are added once the creation is done. That
    // makes 42 names, and the order of the last three counts too.
    tables.push_back("cloud_order_versions");
    tables.push_back("order_status_tallies");
    tables.push_back("order_status_tally_replaced");
    EXPECT_EQ(namesOf(schema.tables), tables);
    std::vector<NamedSql> indexes = kIndexesOfANewFile;
    // 35 indexes of a new file, then 5 for order queries, then 1 for the outbox: 41 pairs in the
    // order of creation. SQLite drops IF NOT EXISTS from the text it stores, so the expected SQL
    // goes without it even where the statement that ran had it.
    indexes.insert(indexes.end(), kOrderQueryIndexes.begin(), kOrderQueryIndexes.end());
    indexes.insert(indexes.end(), kOutboxQueryIndexes.begin(), kOutboxQueryIndexes.end());
    EXPECT_EQ(schema.indexes, indexes);
}

TEST(AppSchema, NewFileHoldsEveryTableAndTheIndexesOfANewFile) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    // One opening writes the file and another connection reads it, so the checks see what reached
    // the file and not the state of the connection that created it.
    openOnce(path, test::creatingSchemaUnderTest());
    const FileSchema schema = schemaOf(path);
    expectWholeSchema(schema);
    EXPECT_EQ(schema.journalMode, "wal");
    // The comparison of the whole list already fails on an extra index; naming these three makes
    // the failure say which of them got into a new file.
    for (const char* upgradeOnly :
         {"idx_kitchen_cancel_order", "idx_markings_status", "idx_fiscal_outbox_provider_status"}) {
        const auto names = namesOf(schema.indexes);
        EXPECT_EQ(std::count(names.begin(), names.end(), upgradeOnly), 0) << upgradeOnly;
    }
}

// Compares 18 tables character by character. SQLite keeps the column part of a CREATE TABLE as it
// was written, so a changed default, CHECK, column order or even a space fails. Tables outside the
// list, orders and payments among them, are held to their names only.
TEST(AppSchema, StoredDefinitionsOfTheReferenceTables) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    openOnce(path, test::creatingSchemaUnderTest());
    const FileSchema schema = schemaOf(path);
    for (const auto& [name, golden] : kReferenceTables) {
        SCOPED_TRACE(name);
        const auto stored = std::find_if(schema.tables.begin(), schema.tables.end(),
                                         [&](const NamedSql& t) { return t.first == name; });
        // ASSERT and not EXPECT, because the next line dereferences the iterator and end() must
        // not be dereferenced. A missing table therefore ends the test, and the tables after it go
        // unchecked.
        ASSERT_NE(stored, schema.tables.end());
        EXPECT_EQ(stored->second, golden);
    }
}

// The app's own hooks create the whole schema from the declared tables.
TEST(AppSchema, AppHooksCreateTheWholeSchema) {
    // insert returns false in second for a name already in the set, so a table listed twice is
    // reported by name before any file is created.
    std::set<std::string> names;
    for (const TableSchema* table : allTables())
        EXPECT_TRUE(names.insert(table->name()).second) << table->name() << " is listed twice";
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    // The other tests create through the hooks of the test support. Holding both to
    // expectWholeSchema means the two ways must agree on the 42 table names, the 41 indexes and
    // version 38.
    openOnce(path, appSchemaHooks());
    expectWholeSchema(schemaOf(path));
}

// ---- Statement trace ----------------------------------------------------------------------

std::mutex g_traceMutex;
// Filled by traceStatement and emptied by StatementTrace::take, both under g_traceMutex, so the
// statements may come from another thread than the test's. It is global because the callback is
// registered with a null context and has no object to reach.
std::vector<std::string> g_trace;

// SQLite calls this as a statement starts to run. The last argument is the SQL text before
// expansion, so bound values show as placeholders. It is copied at once because SQLite owns the
// pointer. A trigger that fires arrives as an SQL comment, which the prefix checks below do not
// match.
int traceStatement(unsigned, void*, void*, void* sql) {
    std::lock_guard lock(g_traceMutex);
    g_trace.emplace_back(static_cast<const char*>(sql));
    return 0;
}

// Runs while a new connection is being opened, before its caller can use it, so the record starts
// with the caller's first statement. It has to return SQLITE_OK: an error here would make the
// opening itself fail.
int installTrace(sqlite3* handle, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &traceStatement, nullptr);
    return SQLITE_OK;
}

// Records the text of every statement that connections opened while it lives run.
class StatementTrace {
public:
    // Statements left from an earlier trace are dropped first. The cast is needed because
    // sqlite3_auto_extension takes a function without parameters, though SQLite calls it with the
    // three that installTrace declares. The registration holds for the whole process, but not for
    // connections that are already open.
    StatementTrace() {
        take();
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&installTrace));
    }
    // Only connections opened later go untraced. One that is still open keeps its callback and
    // goes on adding to g_trace, until the next StatementTrace empties the list.
    ~StatementTrace() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&installTrace));
    }
    // Hands the list over and leaves an empty one under a single lock, so no statement is lost or
    // returned twice. Each call yields what ran since the call before it.
    std::vector<std::string> take() {
        std::lock_guard lock(g_traceMutex);
        return std::exchange(g_trace, {});
    }
};

// A text shorter than the prefix compares unequal and does not throw, since compare clips the
// length. Case matters and the match starts at the first character, so a leading blank or a
// lower-case keyword does not match.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(AppSchema, OpeningACurrentFileChangesNoSchema) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    // Has to exist before the first openOnce, or that connection would not be recorded. The two
    // calls of take then split the record: first the creation, then the opening of the finished
    // file.
    StatementTrace trace;

    openOnce(path, test::creatingSchemaUnderTest());
    const std::vector<std::string> creation = trace.take();
    const auto created = std::count_if(creation.begin(), creation.end(), [](const auto& sql) {
        return startsWith(sql, "CREATE TABLE") || startsWith(sql, "CREATE INDEX") ||
               startsWith(sql, "CREATE UNIQUE INDEX");
    });
    // 39 tables, 35 indexes, 5 order query indexes, 1 outbox index and one statement more make 81.
    // Without this count a trace that records nothing would leave the loop below with nothing to
    // check, and it would pass.
    EXPECT_EQ(created, 39 + 35 + 5 + 1 + 1) << "the trace does not see the creation";

    openOnce(path, test::creatingSchemaUnderTest());
    std::vector<std::string> opening = trace.take();
    std::erase(opening, "SELECT COUNT(*) FROM sqlite_master");  // the closure's own statement
    // Beside the settings, an opening only makes sure of the order and outbox query indexes
    // and of the cloud's order versions, which are there already.
    for (const std::string& sql : opening) {
        // CREATE INDEX IF NOT EXISTS passes because it leaves an existing index alone; the same
        // statement without IF NOT EXISTS fails. For tables the exception goes by name, so another
        // table that each opening makes sure of with such a statement has to be allowed here too.
        EXPECT_FALSE((startsWith(sql, "CREATE TABLE") &&
                      !startsWith(sql, "CREATE TABLE IF NOT EXISTS cloud_order_versions")) ||
                     startsWith(sql, "ALTER") || startsWith(sql, "CREATE UNIQUE INDEX") ||
                     (startsWith(sql, "CREATE INDEX") && !startsWith(sql, "CREATE INDEX IF NOT")))
            << sql;
        EXPECT_EQ(sql.find("user_version ="), std::string::npos) << sql;
        // Nor does it read the orders: on a long history the start would wait for them.
        EXPECT_EQ(sql.find("FROM main.orders"), std::string::npos) << sql;
        // The match is literal, so a read FROM order_status_tallies passes: it has an underscore
        // where orders has its s.
        EXPECT_EQ(sql.find("FROM orders"), std::string::npos) << sql;
    }
    // Still 35 + 5 + 1 = 41 indexes. This read is traced as well, since the trace is alive, but
    // the statements in opening were taken before it and stay as they are.
    EXPECT_EQ(schemaOf(path).indexes.size(),
              kIndexesOfANewFile.size() + kOrderQueryIndexes.size() + kOutboxQueryIndexes.size());
    std::vector<std::string> settings;
    std::copy_if(opening.begin(), opening.end(), std::back_inserter(settings),
                 [](const std::string& sql) {
                     return startsWith(sql, "PRAGMA") && sql.find('=') != std::string::npos;
                 });
    // Order and number count as well. Apart from the journal mode these settings belong to the
    // connection and not to the file, so each opening has to repeat them. busy_timeout is in
    // milliseconds, so 5000 waits up to 5 seconds for a lock; a negative cache_size is in KiB, so
    // -8192 allows 8 MiB.
    EXPECT_EQ(settings, (std::vector<std::string>{
                            "PRAGMA journal_mode = WAL;",
                            "PRAGMA synchronous = NORMAL;",
                            "PRAGMA foreign_keys = ON;",
                            "PRAGMA busy_timeout = 5000;",
                            "PRAGMA cache_size = -8192;",
                            "PRAGMA temp_store = MEMORY;",
                        }));
}

// ---- A creation that stops part-way ---------------------------------------------------------

struct CreationStopped : std::runtime_error {
    // A type of its own lets EXPECT_THROW tell the planned stop from a real failure: any other
    // std::runtime_error from the creation does not match and fails the test.
    CreationStopped() : std::runtime_error("creation stopped") {}
};

// Each case stops the creation after some statements; the file then holds no schema at all,
// and the next opening creates the whole of it.
TEST(AppSchema, CreationStoppedPartWayLeavesNoSchema) {
    struct Case {
        const char* name;
        int stopAfter;  // statements run before the stop
    };
    for (const Case& tc :
         {Case{"after the first table", 1}, Case{"after the last table", 38},
          Case{"after some indexes", 38 + 12}, Case{"after the last index", 38 + 35}}) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        const std::string path = dir.file("kelmor_pos.db");
        // Starts at zero for each case, as the directory is new for each case, so no case depends
        // on the one before it.
        int statements = 0;
        EXPECT_THROW(openOnce(path, test::creatingSchemaUnderTest([&](std::string_view) {
                                  // The counter rises before the comparison, so stopAfter 1 throws
                                  // on the first call. The exception leaves the creation half done
                                  // and comes out of openOnce, so the undoing has to happen on
                                  // that way out.
                                  if (++statements == tc.stopAfter) throw CreationStopped();
                              })),
                     CreationStopped);
        const FileSchema left = schemaOf(path);
        // user_version is kept in the database header and rolls back with the transaction that set
        // it. A version that outlived its tables would describe a schema the file does not hold,
        // so version, tables and indexes are checked together.
        EXPECT_EQ(left.version, 0);
        EXPECT_TRUE(left.tables.empty());
        EXPECT_TRUE(left.indexes.empty());

        // Opens the same path again and not a new file, which shows that nothing left by the stop
        // gets in the way of a full creation.
        openOnce(path, test::creatingSchemaUnderTest());
        expectWholeSchema(schemaOf(path));
    }
}

// The process dies in the middle of the indexes: SQLite's journal undoes the creation when the
// file is next opened, and that opening creates the schema whole.
TEST(AppSchema, ProcessKilledDuringCreationLeavesNoSchema) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    test::schemaUnderTest();
    // The block runs in a child process, so its connection and counter exist only there, and the
    // parent goes on with the file the child leaves. The child calls createSchema on a plain
    // connection and does not go through openOnce.
    EXPECT_EXIT(
        {
            auto c = Db::open(path);
            int statements = 0;
            createSchema(*c, test::schemaUnderTest(), [&](std::string_view) {
                // SIGKILL cannot be caught, so no destructor runs and nothing is rolled back on
                // the way out, unlike the exception in the test above. It comes at call 38 + 20 =
                // 58, which is past the 39 tables.
                if (++statements == 38 + 20) std::raise(SIGKILL);
            });
        },
        testing::KilledBySignal(SIGKILL), "");
    // In rollback mode SQLite keeps the old pages in this file while a transaction writes, and a
    // normal end removes it. Had the child died before writing anything, the checks below would
    // pass without any recovery having taken place.
    EXPECT_TRUE(std::filesystem::exists(path + "-journal")) << "the creation was not cut short";

    // -1 stands for a hook that never ran: if the opening skipped create, the comparisons with 0
    // below would fail and not pass by default.
    int tablesSeen = -1;
    int versionSeen = -1;
    SchemaHooks hooks;
    // Looks at the database from inside the opening, before anything is created, which schemaOf
    // could not do after the fact. SQLite puts the old pages back before it lets a connection read
    // a file with an unfinished journal, so these counts show the result of that recovery.
    hooks.create = [&](Db& c) {
        tablesSeen = static_cast<int>(test::schemaObjects(c, "table").size());
        versionSeen = c.userVersion();
        createSchema(c, test::schemaUnderTest());
    };
    openOnce(path, hooks);
    EXPECT_EQ(tablesSeen, 0);
    EXPECT_EQ(versionSeen, 0);
    expectWholeSchema(schemaOf(path));
}

}  // namespace
}  // namespace kelmor::db
