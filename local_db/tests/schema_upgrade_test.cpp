// Files written by older builds, opened by this one: every older version ends with the columns
// of a new file, the steps run in their fixed order, the data the steps carry over, and an
// upgrade stopped part-way that the next opening finishes.
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_upgrade.h"
#include "local_db/src/tables/orders_table.h"
#include "local_db/tests/support/older_schema_files.h"
#include "local_db/tests/support/schema_fixture.h"
#include "tests/support/temp_database.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace kelmor::db {
namespace {

using test::openOnce;
using test::TempDir;
using test::writeOlderFile;

// (name, type, notnull, default) of PRAGMA table_info.
using Column = std::tuple<std::string, std::string, int, std::optional<std::string>>;
using Cell = std::optional<std::string>;

// A look at a file through a read-only connection of its own.
class FileView {
public:
    // Read-only mode without the create flag turns a missing file into an error instead of a new
    // empty database, and keeps a look at the file from changing what the test is about to
    // compare.
    explicit FileView(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path);
        }
    }
    ~FileView() { sqlite3_close(handle_); }
    // The destructor closes handle_, so a copy would close the same connection twice.
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;

    // Every value comes back as SQLite's text form and NULL as nullopt, whatever the column's
    // type. Expected cells are therefore written as strings: an integer 1 is "1" and a REAL 12.5
    // is "12.5".
    std::vector<std::vector<Cell>> rows(const std::string& sql) const {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            // The inner parentheses build a std::string first; without them the expression would
            // try to add two C string pointers and not compile.
            throw std::runtime_error(sqlite3_errmsg(handle_) + (": " + sql));
        }
        std::vector<std::vector<Cell>> result;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<Cell> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // SQLite owns this text and may release it at the next step or finalize, so the
                // cell takes a copy of it at once.
                const auto* text = sqlite3_column_text(st, i);
                row.push_back(text ? Cell(reinterpret_cast<const char*>(text)) : std::nullopt);
            }
            result.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return result;
    }
    // Gives the first column of the first row. A query without rows and a stored NULL both come
    // back as nullopt, so a caller cannot tell the two apart.
    Cell value(const std::string& sql) const {
        const auto result = rows(sql);
        return result.empty() ? std::nullopt : result.front().front();
    }
    int version() const { return std::stoi(*value("PRAGMA user_version")); }

    // Names starting with sqlite_ belong to SQLite itself, such as sqlite_sequence or the
    // automatic indexes behind primary keys, and would blur a comparison of what the schema
    // declares.
    std::set<std::string> names(const std::string& type) const {
        std::set<std::string> names;
        for (const auto& row : rows("SELECT name FROM sqlite_master WHERE type = '" + type +
                                    "' AND name NOT LIKE 'sqlite_%'")) {
            names.insert(*row[0]);
        }
        return names;
    }
    std::set<Column> columns(const std::string& table) const {
        std::set<Column> columns;
        // Of each table_info row, cell 0 (the position) is left out: ALTER TABLE ADD COLUMN puts a
        // column last, while a new file may hold it further up. Collecting into a set drops the
        // order for the same reason. The primary key flag in cell 5 is not compared either.
        for (const auto& row : rows("PRAGMA table_info(\"" + table + "\")"))
            columns.emplace(*row[1], *row[2], std::stoi(*row[3]), row[4]);
        return columns;
    }

private:
    sqlite3* handle_ = nullptr;
};

// The columns of every table of a file, by table.
std::map<std::string, std::set<Column>> columnsOf(const std::string& path) {
    FileView file(path);
    std::map<std::string, std::set<Column>> columns;
    for (const std::string& table : file.names("table"))
        columns[table] = file.columns(table);
    return columns;
}

// Compares the table names first and the columns table by table afterwards, so that a failure
// names the table concerned instead of printing two whole maps.
void expectSameColumns(const std::map<std::string, std::set<Column>>& actual,
                       const std::map<std::string, std::set<Column>>& expected) {
    std::set<std::string> actualTables;
    for (const auto& [table, columns] : actual)
        actualTables.insert(table);
    std::set<std::string> expectedTables;
    for (const auto& [table, columns] : expected)
        expectedTables.insert(table);
    EXPECT_EQ(actualTables, expectedTables);
    for (const auto& [table, columns] : expected) {
        SCOPED_TRACE(table);
        const auto it = actual.find(table);
        // A missing table has already failed the comparison of names above, so it is passed over
        // here instead of being reported twice or dereferencing the end iterator.
        if (it != actual.end()) {
            EXPECT_EQ(it->second, columns);
        }
    }
}

// The columns of a file the current build creates.
const std::map<std::string, std::set<Column>>& newFileColumns() {
    // The file is created on the first call and its columns are shared by later calls in the
    // process. The map holds copies of names and types, so it does not depend on the temporary
    // file after the lambda returns.
    static const auto columns = [] {
        TempDir dir;
        const std::string path = dir.file("new.db");
        openOnce(path, appSchemaHooks());
        return columnsOf(path);
    }();
    return columns;
}

// The build's own hooks, with the text of every statement the upgrade runs (values filled in)
// appended to the trace.
SchemaHooks tracingUpgrade(std::vector<std::string>& trace) {
    // The hook keeps a reference to the trace, so the vector has to outlive the opening that uses
    // these hooks.
    SchemaHooks hooks = appSchemaHooks();
    hooks.upgrade = [&trace](Db& c, int stored) {
        // sqlite3_trace_v2 takes a plain function pointer, so this lambda can capture nothing; the
        // vector travels through the context argument instead. For a statement event the last
        // argument is the unexpanded SQL text.
        auto record = [](unsigned, void* context, void* statement, void* text) -> int {
            // Expansion replaces bound parameters with their values, which lets a test look for a
            // literal such as discount = 5.0. It can return null, for instance when memory runs
            // out, and then the unexpanded text is recorded. The string comes from SQLite's
            // allocator and has to go back through sqlite3_free, which accepts null.
            char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
            static_cast<std::vector<std::string>*>(context)->emplace_back(
                expanded ? expanded : static_cast<const char*>(text));
            sqlite3_free(expanded);
            return 0;
        };
        sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, record, &trace);
        try {
            upgradeSchema(c, stored);
        } catch (...) {
            // Tracing is switched off on the failing path as well as the normal one. The callback
            // holds a pointer to the caller's vector, and statements that the opening runs outside
            // the upgrade must not end up in the trace.
            sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
            throw;
        }
        sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
    };
    return hooks;
}

// A type of its own lets EXPECT_THROW tell the deliberate stop from a real failure of the upgrade,
// which would otherwise pass for it.
struct UpgradeStopped : std::runtime_error {
    UpgradeStopped() : std::runtime_error("upgrade stopped") {}
};

// The build's own hooks, with the upgrade stopped right after the first statement that starts
// with the text.
SchemaHooks upgradeStoppedAfter(std::string prefix) {
    // The prefix is captured by value because the hook runs after this function has returned.
    // Throwing from the statement callback makes the upgrade fail in the middle of a step, after
    // that statement has already taken effect.
    SchemaHooks hooks = appSchemaHooks();
    hooks.upgrade = [prefix](Db& c, int stored) {
        upgradeSchema(c, stored, [&](std::string_view sql) {
            // substr shortens itself to the statement's length, so a statement shorter than the
            // prefix does not match and does not throw.
            if (sql.substr(0, prefix.size()) == prefix) throw UpgradeStopped();
        });
    };
    return hooks;
}

// The columns named here are present from version 1 on, so the same text fills files of different
// versions. Callers append the bracketed rows and the closing semicolon.
constexpr const char* kOrderInsert =
    "INSERT INTO orders (id, device_id, order_type, status, created_at, updated_at, raw_json) "
    "VALUES ";

// The number of tables is asserted first because comparing an upgraded file with a new one cannot
// reveal a table that both lack. A table added to the build changes that number, and it has to be
// adjusted here.
TEST(SchemaUpgrade, EveryOlderVersionEndsWithTheColumnsOfANewFile) {
    // With the opening's cloud order versions and order status tallies.
    ASSERT_EQ(newFileColumns().size(), 39u + 3u);
    for (int version : {1, 6, 13, 23, 25, 30, 31, 32, 33, 34, 35, 37}) {
        SCOPED_TRACE("from version " + std::to_string(version));
        TempDir dir;
        const std::string path = dir.file("kelmor_pos.db");
        writeOlderFile(path, version);
        openOnce(path, appSchemaHooks());
        EXPECT_EQ(FileView(path).version(), kSchemaVersion);
        expectSameColumns(columnsOf(path), newFileColumns());
    }
}

// The expected order is the order of the list below, which is not ascending throughout: 26 comes
// before 25, and 32 down to 27 run backwards. On a version 1 file, step 32 therefore looks for
// aggregator_orders before step 31 creates it.
TEST(SchemaUpgrade, StepsRunInTheOrderOfTheirBounds) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    // Both rows are there to provoke statements. The order's discount of 5 makes step 24 issue an
    // UPDATE with that value, and the dining table without a roomId makes step 26 rewrite its
    // JSON; with empty tables their markers would have nothing to match.
    writeOlderFile(
        path, 1,
        std::string(kOrderInsert) +
            "('o1', 'd1', 'dineIn', 'open', 0, 0, '{\"discount\": 5}');"
            "INSERT INTO restaurant_tables (id, device_id, number, section, status, "
            "created_at, updated_at, raw_json) VALUES ('t1', 'd1', 1, 'hall', 'free', "
            "0, 0, '{\"id\": \"t1\", \"deviceId\": \"d1\", \"number\": 1, "
            "\"section\": \"hall\", \"capacity\": 2, \"createdAt\": "
            "\"2024-05-01T10:00:00.000Z\", \"updatedAt\": \"2024-05-01T10:00:00.000Z\"}');");
    std::vector<std::string> trace;
    openOnce(path, tracingUpgrade(trace));

    // A statement that only its step runs, for each step in the order the steps are listed.
    const std::vector<std::pair<int, std::string>> steps = {
        {2, R"(ALTER TABLE "orders" ADD COLUMN "version")"},
        {3, R"(ALTER TABLE "users" ADD COLUMN "pin_hash")"},
        {4, R"(ALTER TABLE "outbox_entries" ADD COLUMN "dependency_type")"},
        {5, R"(CREATE TABLE IF NOT EXISTS "product_printer_groups")"},
        {6, R"(CREATE TABLE IF NOT EXISTS "printer_groups")"},
        {7, "CREATE INDEX IF NOT EXISTS idx_kitchen_cancel_order"},
        {8, R"(CREATE TABLE IF NOT EXISTS "fiscal_outbox_entries")"},
        {9, R"(CREATE TABLE IF NOT EXISTS "kds_groups")"},
        {10, R"(ALTER TABLE "payments" ADD COLUMN "cloud_lsn")"},
        {11, R"(ALTER TABLE "orders" ADD COLUMN "reconciled_at")"},
        {12, R"(ALTER TABLE "orders" ADD COLUMN "cashier_session_id")"},
        {13, R"(CREATE TABLE IF NOT EXISTS "session_adoptions")"},
        {14, R"(PRAGMA table_info("kitchen_cancellations"))"},
        {15, R"(CREATE TABLE IF NOT EXISTS "order_number_sequences")"},
        {16, "CREATE INDEX IF NOT EXISTS idx_markings_status"},
        {17, R"(ALTER TABLE "products" ADD COLUMN "stock")"},
        {18, "CREATE INDEX IF NOT EXISTS idx_fiscal_outbox_provider_status"},
        {19, R"(ALTER TABLE "users" ADD COLUMN "pin_lookup")"},
        {20, R"(PRAGMA table_info("kitchen_cancellations"))"},
        {21, "CREATE INDEX IF NOT EXISTS idx_debt_tx_debtor"},
        {22, "CREATE INDEX IF NOT EXISTS idx_cash_movements_session"},
        {23, R"(CREATE TABLE IF NOT EXISTS "cash_movement_types")"},
        {24, "UPDATE orders SET discount = 5.0 WHERE id = 'o1';"},
        {26, R"(UPDATE "restaurant_tables" SET "raw_json")"},
        {25, "CREATE INDEX IF NOT EXISTS idx_orders_session"},
        {32, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = "
             "'aggregator_orders';"},
        {31, R"(CREATE TABLE IF NOT EXISTS "aggregator_orders")"},
        {30, R"(ALTER TABLE "orders" ADD COLUMN "source")"},
        {29, R"(CREATE TABLE IF NOT EXISTS "recipes")"},
        {28, R"(CREATE TABLE IF NOT EXISTS "kds_stop_acks")"},
        {27, R"(PRAGMA table_info("kitchen_cancellations"))"},
        {33, R"(CREATE TABLE IF NOT EXISTS "combos")"},
        {34, R"(CREATE TABLE IF NOT EXISTS "order_returns")"},
        {35, R"(PRAGMA table_info("order_returns"))"},
        {36, R"(PRAGMA table_info("fiscal_outbox_entries"))"},
        {37, R"(PRAGMA table_info("fiscal_outbox_entries"))"},
        {38, R"(CREATE TABLE IF NOT EXISTS "kitchen_print_jobs")"},
    };
    // Each search starts after the previous match, so finding a marker also proves its place in
    // the order. Markers that repeat need a separate statement each time: the table_info query on
    // kitchen_cancellations must turn up for 14, again for 20 and again for 27.
    auto from = trace.begin();
    for (const auto& [bound, marker] : steps) {
        SCOPED_TRACE("step with bound " + std::to_string(bound) + ": " + marker);
        from = std::find_if(from, trace.end(), [&](const std::string& sql) {
            return sql.compare(0, marker.size(), marker) == 0;
        });
        // This has to be an ASSERT, since the increment that follows would move past the end of
        // the trace.
        ASSERT_NE(from, trace.end()) << "not found after the step before it";
        // Without this step forward, 36 and 37, which share one marker, would both be satisfied by
        // the same statement.
        ++from;
    }
    // aggregator_orders does not exist yet when its columns would be added.
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const std::string& sql) {
                                return sql.find("UPDATE aggregator_orders") != std::string::npos;
                            }),
              0);

    // Only the columns version 1 lacked are added; tables created by a step come whole.
    std::vector<std::string> added;
    // The two groups capture table and column from the quoted form in which the upgrade writes its
    // statements; an unquoted ALTER TABLE would go unnoticed here.
    const std::regex alter(R"re(^ALTER TABLE "(\w+)" ADD COLUMN "(\w+)")re");
    for (const std::string& sql : trace) {
        std::smatch m;
        if (std::regex_search(sql, m, alter)) added.push_back(m[1].str() + "." + m[2].str());
    }
    // A vector is compared, so order and repetition count as well. Step 12 accounts for
    // cashier_session_id twice, first on orders and then on payments. No column of
    // fiscal_outbox_entries appears, although steps 36 and 37 examine that table, because step 8
    // has created it whole.
    EXPECT_EQ(added, (std::vector<std::string>{
                         "orders.version",
                         "orders.cloud_lsn",
                         "restaurant_tables.room_id",
                         "restaurant_tables.version",
                         "restaurant_tables.cloud_lsn",
                         "shifts.version",
                         "shifts.cloud_lsn",
                         "outbox_entries.idempotency_key",
                         "outbox_entries.next_attempt_at",
                         "users.pin_hash",
                         "users.pin_updated_at",
                         "outbox_entries.dependency_type",
                         "outbox_entries.dependency_id",
                         "outbox_entries.dead_lettered_at",
                         "outbox_entries.dead_letter_reason",
                         "payments.cloud_lsn",
                         "orders.reconciled_at",
                         "orders.cashier_session_id",
                         "payments.cashier_session_id",
                         "products.stock",
                         "products.track_stock",
                         "products.cloud_stock_last_seen",
                         "users.pin_lookup",
                         "orders.discount",
                         "orders.source",
                     }));
    EXPECT_EQ(FileView(path).version(), kSchemaVersion);
}

TEST(SchemaUpgrade, OrderDiscountsComeFromTheRecordJson) {
    // The id serves as trace label and as row key, so it must be unique. Both texts are pasted
    // between single quotes in the SQL below, so neither may contain one.
    struct Case {
        const char* id;
        const char* rawJson;
        double discount;
    };
    // Only a JSON number inside a readable object is taken over. The text "7.5" is not converted,
    // and 12.5 is not picked out of JSON whose closing brace is missing; these rows end at 0.0.
    // The last case shows that unreadable records do not stop the backfill for the rows after
    // them.
    const std::vector<Case> cases = {
        {"with discount", R"({"id": "o1", "total": 100, "discount": 12.5})", 12.5},
        {"whole number", R"({"discount": 3})", 3.0},
        {"no discount", R"({"total": 10})", 0.0},
        {"zero", R"({"discount": 0})", 0.0},
        {"null", R"({"discount": null})", 0.0},
        {"text", R"({"discount": "7.5"})", 0.0},
        {"broken JSON", R"({"discount": 12.5)", 0.0},
        {"not an object", "[12.5]", 0.0},
        {"empty text", "", 0.0},
        {"after the broken ones", R"({"discount": 0.75})", 0.75},
    };
    std::string rows;
    for (const Case& c : cases) {
        rows += std::string(rows.empty() ? "" : ", ") + "('" + c.id + "', 'd1', 'takeaway', " +
                "'completed', 0, 0, '" + c.rawJson + "')";
    }
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    // Version 23 is the last one before the step that adds and fills the discount column, so the
    // rows are written without it.
    writeOlderFile(path, 23, std::string(kOrderInsert) + rows + ";");
    openOnce(path, appSchemaHooks());

    FileView file(path);
    EXPECT_EQ(file.version(), kSchemaVersion);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Cell stored =
            file.value("SELECT discount FROM orders WHERE id = '" + std::string(c.id) + "'");
        // An empty cell here means a missing row or a NULL discount; either ends the test before
        // the dereference.
        ASSERT_TRUE(stored);
        EXPECT_DOUBLE_EQ(std::stod(*stored), c.discount);
    }
}

// Step 26 writes a roomId into the JSON of live rows that can be read. Rows that are deleted or
// unreadable must keep their text exactly, and the unreadable ones must not stop the upgrade.
TEST(SchemaUpgrade, LiveDiningTablesGetTheirRoomFromTheSection) {
    struct Case {
        const char* id;
        int number;
        const char* section;
        const char* roomIdColumn;  // SQL literal
        int deleted;
        std::string rawJson;
        std::optional<std::string> roomId;  // nothing: raw_json stays as it was
    };
    // The extra text goes in just before the closing brace, so it can add a key or repeat one. For
    // "unknown status" the record holds status twice, "occupied" and then "dirty", and the row is
    // expected to stay untouched because the later value is the one that counts.
    auto record = [](const std::string& id, const std::string& section, const std::string& extra) {
        return R"({"id": ")" + id + R"(", "deviceId": "d1", "number": 1, "section": ")" + section +
               R"(", "capacity": 4, "status": "occupied", )" +
               R"("createdAt": "2024-05-01T10:00:00.000Z", )" +
               R"("updatedAt": "2024-05-01T10:00:00.000Z")" + extra + "}";
    };
    // A roomId in the JSON is kept: "terrace" stays although the section is "hall". Without one,
    // the room_id column comes before the section, giving "r-col" and not "hall"; a null roomId
    // counts as none. An empty section is still written, as an empty roomId. No case sets both the
    // JSON value and the column, so their precedence is not settled here.
    const std::vector<Case> cases = {
        // Read first: a record that cannot be read must not stop the ones after it.
        {"broken", 1, "hall", "NULL", 0, R"({"id": "broken", "section": )", std::nullopt},
        {"unknown status", 2, "hall", "NULL", 0,
         record("unknown status", "hall", R"(, "status": "dirty")"), std::nullopt},
        {"no room", 3, "hall", "NULL", 0, record("no room", "hall", ""), "hall"},
        {"null room", 4, "hall", "NULL", 0, record("null room", "hall", R"(, "roomId": null)"),
         "hall"},
        {"own room", 5, "hall", "NULL", 0, record("own room", "hall", R"(, "roomId": "terrace")"),
         "terrace"},
        {"room column", 6, "hall", "'r-col'", 0, record("room column", "hall", ""), "r-col"},
        {"empty section", 7, "", "NULL", 0, record("empty section", "", ""), ""},
        {"deleted", 8, "hall", "NULL", 1, record("deleted", "hall", ""), std::nullopt},
    };
    std::string rows;
    for (const Case& c : cases) {
        rows += std::string(rows.empty() ? "" : ", ") + "('" + c.id + "', 'd1', " +
                std::to_string(c.number) + ", '" + c.section + "', 'occupied', 0, 0, " +
                std::to_string(c.deleted) + ", '" + c.rawJson + "', " + c.roomIdColumn + ")";
    }
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    // The room_id column already exists in a version 25 file, which lets the cases fill it, while
    // the JSON rewrite with bound 26 is still to come.
    writeOlderFile(path, 25,
                   "INSERT INTO restaurant_tables (id, device_id, number, section, status, "
                   "created_at, updated_at, deleted, raw_json, room_id) VALUES " +
                       rows + ";");
    openOnce(path, appSchemaHooks());

    FileView file(path);
    EXPECT_EQ(file.version(), kSchemaVersion);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Cell stored = file.value("SELECT raw_json FROM restaurant_tables WHERE id = '" +
                                       std::string(c.id) + "'");
        ASSERT_TRUE(stored);
        if (!c.roomId) {
            // The stored text is compared character by character, so even a rewrite with the same
            // meaning but other spacing would fail.
            EXPECT_EQ(*stored, c.rawJson);
            continue;
        }
        const auto json = nlohmann::ordered_json::parse(*stored);
        EXPECT_EQ(json.at("roomId"), *c.roomId);
        EXPECT_EQ(json.at("status"), "occupied");  // the rest of the record is kept
        EXPECT_EQ(json.at("capacity"), 4);
    }
}

// At version 31 the table exists, unlike on the way up from version 1, so the step has rows to
// fill. Both orders start at revision 1. The one with an acked_at also gets 1 as its acknowledged
// revision, while the pending one keeps NULL and so still counts as unacknowledged.
TEST(SchemaUpgrade, AggregatorOrdersOfVersion31GetTheirRevisions) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    writeOlderFile(path, 31,
                   "INSERT INTO aggregator_orders (order_id, source, external_id, queued_at, "
                   "received_at, acked_at) VALUES ('acked', 'glovo', 'e1', 1, 2, 3), "
                   "('pending', 'glovo', 'e2', 1, 2, NULL);");
    openOnce(path, appSchemaHooks());
    EXPECT_EQ(
        FileView(path).rows("SELECT order_id, revision, acked_revision FROM "
                            "aggregator_orders ORDER BY order_id"),
        (std::vector<std::vector<Cell>>{{"acked", "1", "1"}, {"pending", "1", std::nullopt}}));
}

// Jobs queued by a build without the commit mark keep everything and carry no mark: none of
// them was half-sent as far as anyone can tell.
TEST(SchemaUpgrade, FiscalJobsOfVersion35KeepTheirStateWithoutACommitMark) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    // The two jobs differ in status and attempt count, so a step that reset either would show. The
    // table has no commit_started_at at this version, and the new column must come out NULL, not 0
    // or a time taken from updated_at.
    writeOlderFile(path, 35,
                   "INSERT INTO fiscal_outbox_entries (payment_id, operation_type, request_json, "
                   "payload_format, status, attempt_count, created_at, updated_at) VALUES "
                   "('p1', 3, '{}', 'CANONICAL_V1', 'PENDING', 4, 10, 11), "
                   "('p2', 4, '{}', 'CANONICAL_V1', 'SUCCESS', 0, 12, 13);");
    openOnce(path, appSchemaHooks());
    EXPECT_EQ(FileView(path).rows("SELECT payment_id, status, attempt_count, commit_started_at "
                                  "FROM fiscal_outbox_entries ORDER BY id"),
              (std::vector<std::vector<Cell>>{{"p1", "PENDING", "4", std::nullopt},
                                              {"p2", "SUCCESS", "0", std::nullopt}}));
    expectSameColumns(columnsOf(path), newFileColumns());
}

// Receipts fiscalised by a build that did not keep the terminal stay as they were, without one.
TEST(SchemaUpgrade, FiscalJobsOfVersion36KeepTheirAnswersWithoutATerminal) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    // A version 36 file already has commit_started_at, so the mark of 14 on p2 has to survive the
    // step that adds terminal_id. Both rows then read NULL for the terminal, the finished receipt
    // as well as the waiting one.
    writeOlderFile(path, 36,
                   "INSERT INTO fiscal_outbox_entries (payment_id, operation_type, request_json, "
                   "payload_format, status, fiscal_sign, receipt_seq, created_at, updated_at, "
                   "commit_started_at) VALUES "
                   "('p1', 3, '{}', 'CANONICAL_V1', 'SUCCESS', 'S1', '7', 10, 11, NULL), "
                   "('p2', 3, '{}', 'CANONICAL_V1', 'PENDING', NULL, NULL, 12, 13, 14);");
    openOnce(path, appSchemaHooks());
    EXPECT_EQ(FileView(path).rows("SELECT payment_id, status, fiscal_sign, receipt_seq, "
                                  "commit_started_at, terminal_id FROM fiscal_outbox_entries "
                                  "ORDER BY id"),
              (std::vector<std::vector<Cell>>{
                  {"p1", "SUCCESS", "S1", "7", std::nullopt, std::nullopt},
                  {"p2", "PENDING", std::nullopt, std::nullopt, "14", std::nullopt}}));
    expectSameColumns(columnsOf(path), newFileColumns());
}

// An older build may have made a table before the step that creates it when missing; what it
// holds stays.
TEST(SchemaUpgrade, ACombosTableThatExistsAlreadyIsKept) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    // Version 32 is the last one before the step that creates combos. That step uses IF NOT
    // EXISTS, so it leaves this table and its row alone.
    writeOlderFile(path, 32,
                   R"(CREATE TABLE combos (id TEXT NOT NULL, device_id TEXT NOT NULL,
                      name TEXT NOT NULL, category_id TEXT NOT NULL, price REAL NOT NULL,
                      sort_order INTEGER NULL, updated_at INTEGER NOT NULL,
                      synced_at INTEGER NULL,
                      deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
                      raw_json TEXT NOT NULL, PRIMARY KEY (id));
                      INSERT INTO combos (id, device_id, name, category_id, price, updated_at,
                      raw_json) VALUES ('c1', 'd1', 'Lunch', 'cat', 9.5, 0, '{}');)");
    openOnce(path, appSchemaHooks());
    EXPECT_EQ(FileView(path).rows("SELECT id, name FROM combos"),
              (std::vector<std::vector<Cell>>{{"c1", "Lunch"}}));
    // The table written by hand above has to match a new file's combos exactly, since its creation
    // is skipped. If combos gains a column, this fails until an upgrade step adds that column to
    // existing tables.
    expectSameColumns(columnsOf(path), newFileColumns());
}

TEST(SchemaUpgrade, OnlyAnUpgradedFileHasTheIndexesOfItsSteps) {
    // Steps 7, 16 and 18 create these indexes, and a new file is built without them. The
    // difference between upgraded and new files is expected, which is also why the other tests
    // compare columns and not indexes.
    const std::set<std::string> upgradeOnly = {"idx_kitchen_cancel_order", "idx_markings_status",
                                               "idx_fiscal_outbox_provider_status"};
    auto held = [&](const std::string& path) {
        std::set<std::string> found;
        for (const std::string& name : FileView(path).names("index")) {
            if (upgradeOnly.count(name)) found.insert(name);
        }
        return found;
    };
    TempDir dir;
    const std::string upgraded = dir.file("upgraded.db");
    // Version 6 lies just below the first of the three steps, so the upgrade runs them all.
    writeOlderFile(upgraded, 6);
    openOnce(upgraded, appSchemaHooks());
    EXPECT_EQ(held(upgraded), upgradeOnly);

    const std::string created = dir.file("created.db");
    openOnce(created, appSchemaHooks());
    EXPECT_EQ(held(created), std::set<std::string>{});
}

// Each step commits with the version it reached: stopped in a step, the file keeps the version
// of the step before and none of the stopped step's changes, and the next opening finishes.
TEST(SchemaUpgrade, StoppedUpgradeResumesAfterItsLastCompletedStep) {
    // The version left behind is the highest one up to which every step has finished, which is not
    // the bound of the last finished step when bounds run out of order.
    struct Case {
        const char* name;
        int stored;
        std::string stopAfter;  // the start of the statement the upgrade stops after
        int versionLeft;
        std::string undone;  // counts what the stopped step had done before it stopped
    };
    // Stopped in step 25, the file stays at 24 although step 26 has already run, because 26 would
    // claim a step that is not done. Once 24, 26 and 25 are finished it stands at 26, and it stays
    // there while 32, 31 and 30 run; stopping in 29 therefore leaves 26. The next opening starts
    // from that number, so steps that ran ahead of it have to cope with finding their own changes
    // in place.
    const std::vector<Case> cases = {
        {"between the two adds of a step without tests", 1,
         R"(ALTER TABLE "orders" ADD COLUMN "cashier_session_id")", 11,
         "SELECT COUNT(*) FROM pragma_table_info('orders') WHERE name = 'cashier_session_id'"},
        {"in the discount backfill", 23, "UPDATE orders SET discount", 23,
         "SELECT COUNT(*) FROM pragma_table_info('orders') WHERE name = 'discount'"},
        {"in the step after the JSON rewrite", 1, "CREATE INDEX IF NOT EXISTS idx_orders_session",
         24, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_orders_session'"},
        {"among the steps whose bounds run downwards", 1, R"(CREATE TABLE IF NOT EXISTS "recipes")",
         26, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'recipes'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("kelmor_pos.db");
        // The order gives the discount backfill a row to update; without it the second case would
        // have no matching statement to stop after.
        writeOlderFile(path, c.stored,
                       std::string(kOrderInsert) +
                           "('o1', 'd1', 'dineIn', 'open', 0, 0, '{\"discount\": 12.5}');");

        EXPECT_THROW(openOnce(path, upgradeStoppedAfter(c.stopAfter)), UpgradeStopped);
        {
            // The inner block closes this read-only connection before the file is opened again for
            // the rest of the upgrade.
            FileView file(path);
            EXPECT_EQ(file.version(), c.versionLeft);
            // The statement had taken effect when the stop was thrown, so a count of 0 shows that
            // the step's transaction was rolled back and not merely left unfinished.
            EXPECT_EQ(file.value(c.undone), "0");
        }

        openOnce(path, appSchemaHooks());
        FileView file(path);
        EXPECT_EQ(file.version(), kSchemaVersion);
        expectSameColumns(columnsOf(path), newFileColumns());
        // The discount has to arrive whichever step was interrupted. In the second case the first
        // attempt had already updated this row, and the rollback took that away together with the
        // column.
        EXPECT_EQ(file.value("SELECT discount FROM orders WHERE id = 'o1'"), "12.5");
    }
}

// The indexes of the order list and of the day's numbering are not tied to a schema version:
// an upgraded file, a current file written before them and a new file all have them after one
// opening, with their rows as they were and the version that older builds of it accept.
TEST(SchemaUpgrade, EveryOpenedFileGetsTheOrderQueryIndexes) {
    // Written as a bracketed SQL list so that it can follow IN directly in both queries below.
    constexpr std::string_view kQueryIndexNames =
        "('idx_orders_completed_updated', 'idx_orders_created', 'idx_orders_live_device_status', "
        "'idx_orders_live_session_status', 'idx_orders_live_status_created')";
    // SQLite keeps the text of a CREATE INDEX as it was written, apart from the opening words, so
    // spacing and column order count in this comparison. The entries are sorted by name to match
    // the query. Two of the indexes use version and cashier_session_id, which a version 1 orders
    // table lacks, so on such a file they can be made only after the steps that add those columns.
    const std::vector<std::vector<Cell>> indexes = {
        {"idx_orders_completed_updated",
         "CREATE INDEX idx_orders_completed_updated ON orders(updated_at, version, id, status, "
         "deleted) WHERE deleted = 0 AND status = 'completed'"},
        {"idx_orders_created", "CREATE INDEX idx_orders_created ON orders(created_at)"},
        {"idx_orders_live_device_status",
         "CREATE INDEX idx_orders_live_device_status ON orders(device_id, status, created_at) "
         "WHERE deleted = 0"},
        {"idx_orders_live_session_status",
         "CREATE INDEX idx_orders_live_session_status ON orders(cashier_session_id, status) "
         "WHERE deleted = 0"},
        {"idx_orders_live_status_created",
         "CREATE INDEX idx_orders_live_status_created ON orders(status, created_at) WHERE "
         "deleted = 0"},
    };
    const std::string rows =
        std::string(kOrderInsert) +
        "('o1', 'd1', 'dineIn', 'completed', 100, 100, '{\"orderNumber\": \"004\"}'),"
        "('o2', 'd2', 'takeaway', 'cancelled', 200, 250, '{\"orderNumber\": \"005\"}');";
    const std::string readRows =
        "SELECT id, device_id, order_type, status, created_at, updated_at, raw_json FROM orders "
        "ORDER BY id";
    const std::vector<std::vector<Cell>> rowsBack = {
        {"o1", "d1", "dineIn", "completed", "100", "100", "{\"orderNumber\": \"004\"}"},
        {"o2", "d2", "takeaway", "cancelled", "200", "250", "{\"orderNumber\": \"005\"}"},
    };
    struct Case {
        const char* name;
        int stored;  // 0: a file of the current version written without these indexes
    };
    for (const Case& c :
         {Case{"from version 1", 1}, Case{"from version 23", 23}, Case{"from version 34", 34},
          Case{"from version 35", 35}, Case{"current version", 0}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("kelmor_pos.db");
        if (c.stored > 0) {
            writeOlderFile(path, c.stored, rows);
        } else {
            openOnce(path, appSchemaHooks());
            // No hooks are passed to this opening, so it does not itself put the indexes back. The
            // rows go in with the same script, after the current build has created the tables.
            Db::open(path)->executeScript("DROP INDEX idx_orders_live_status_created;"
                                          "DROP INDEX idx_orders_created;"
                                          "DROP INDEX idx_orders_completed_updated;"
                                          "DROP INDEX idx_orders_live_session_status;"
                                          "DROP INDEX idx_orders_live_device_status;" +
                                          rows);
            // Confirms the starting point: if an index had survived the script, the openings below
            // would prove nothing about creating it.
            EXPECT_EQ(FileView(path).value("SELECT COUNT(*) FROM sqlite_master WHERE name IN " +
                                           std::string(kQueryIndexNames)),
                      "0");
        }
        for (int opening = 0; opening < 2; ++opening) {  // the second finds them in place
            openOnce(path, appSchemaHooks());
            FileView file(path);
            EXPECT_EQ(file.version(), kSchemaVersion);
            EXPECT_EQ(file.rows("SELECT name, sql FROM sqlite_master WHERE name IN " +
                                std::string(kQueryIndexNames) + " ORDER BY name"),
                      indexes);
            // raw_json is compared as text along with the plain columns, so an opening that
            // rewrote the records or touched updated_at would fail here.
            EXPECT_EQ(file.rows(readRows), rowsBack);
        }
    }
}

// The return value, the statements reported to the callback and the resulting table are checked
// together: one ALTER for a missing column, and no statement when the column or the whole table is
// not there to be extended.
TEST(SchemaUpgrade, AddColumnIfMissing) {
    struct Case {
        const char* name;
        const char* existing;  // the orders table before, or none
        bool added;
    };
    const std::vector<Case> cases = {
        {"no such table", "", false},
        {"column present", "CREATE TABLE orders (id TEXT, discount REAL NOT NULL DEFAULT 1.0);",
         false},
        {"column missing", "CREATE TABLE orders (id TEXT);", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDatabase db;
        std::vector<std::string> ran;
        const bool added = db.run([&](Db& x) {
            // An empty text stands for no table at all, so its first character is the terminating
            // zero and nothing is run.
            if (*c.existing) x.executeScript(c.existing);
            return addColumnIfMissing(x, OrdersTable::schema(), "discount",
                                      [&](std::string_view sql) { ran.emplace_back(sql); });
        });
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(ran.size(), c.added ? 1u : 0u);
        if (!*c.existing) {
            // A missing table must not be created as a side effect. FileView reads through a
            // second connection, so it sees what has been committed.
            EXPECT_TRUE(FileView(db.path()).names("table").empty());
            continue;
        }
        const std::set<Column> columns = FileView(db.path()).columns("orders");
        // The differing defaults show which definition won. A column already present keeps its
        // 1.0, while an added one takes 0.0 from the orders schema, in both cases as a REAL that
        // may not be null.
        EXPECT_EQ(columns.count({"discount", "REAL", 1, c.added ? "0.0" : "1.0"}), 1u);
    }
}

}  // namespace
}  // namespace kelmor::db
