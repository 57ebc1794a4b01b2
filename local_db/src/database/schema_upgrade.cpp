/*
 * Walks a fixed list of steps over an older file and runs those whose bound is above the version
 * the file had at the start. Each step gets a StepRunner, which executes its SQL and reports to
 * the observer, and commits together with the version that versionAfter works out for it. Tables
 * and columns are built from the current table descriptions, so a step may find that an earlier
 * one has already made what it adds. Two steps also rewrite stored rows, working from the record
 * JSON. The first step that fails ends the upgrade, while the steps committed before it stay.
 */
#include "local_db/src/database/schema_upgrade.h"

#include "core/utils/decoding_error.h"
#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"
#include "core/utils/json_values.h"
#include "core/utils/logger.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/aggregator_orders_table.h"
#include "local_db/src/tables/cash_movement_types_table.h"
#include "local_db/src/tables/cash_movements_table.h"
#include "local_db/src/tables/combos_table.h"
#include "local_db/src/tables/customers_table.h"
#include "local_db/src/tables/debt_transactions_table.h"
#include "local_db/src/tables/fiscal_outbox_entries_table.h"
#include "local_db/src/tables/idempotency_keys_table.h"
#include "local_db/src/tables/ingredients_table.h"
#include "local_db/src/tables/kds_groups_table.h"
#include "local_db/src/tables/kds_stop_acks_table.h"
#include "local_db/src/tables/kitchen_cancellations_table.h"
#include "local_db/src/tables/kitchen_print_jobs_table.h"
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
#include "local_db/src/tables/restaurant_tables_table.h"
#include "local_db/src/tables/rooms_table.h"
#include "local_db/src/tables/session_adoptions_table.h"
#include "local_db/src/tables/shifts_table.h"
#include "local_db/src/tables/stations_table.h"
#include "local_db/src/tables/users_table.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::db {

namespace {

const Logger kUpgradeLog{"schema_upgrade"};

// The definition is the column's current one, so it must be one SQLite accepts on a table with
// rows: no PRIMARY KEY or UNIQUE, and NOT NULL only with a default that is not null. A name the
// table does not declare is a programming error and throws before any SQL runs.
std::string addColumnSql(const TableSchema& table, std::string_view column) {
    const int index = table.indexOfName(column);
    if (index < 0) {
        throw std::logic_error("The table " + table.name() + " declares no column " +
                               std::string(column));
    }
    return "ALTER TABLE \"" + table.name() + "\" ADD COLUMN " +
           table.column(index).definitionSql() + ";";
}

// The statements of one step, run on the connection and told to the observer. Table and
// column names come only from the table descriptions; values are always bound.
class StepRunner {
public:
    // Both arguments are kept as references, so a runner must not outlive the call that was given
    // them.
    StepRunner(Db& db, const CreationObserver& observer) : db_(db), observer_(observer) {}

    Db& db() { return db_; }

    // For SQL text without parameters. The observer hears of it only after it ran; when the
    // observer throws, the statement is undone with the rest of the step's transaction.
    void run(std::string_view sql) {
        db_.executeScript(sql);
        told(sql);
    }
    template <typename... Args> void write(std::string_view sql, const Args&... args) {
        db_.execute(sql, args...);
        told(sql);
    }

    // Uses each table's current description, not the one of the step's time, so the new table
    // already has the columns that later steps add to older files.
    void create(std::initializer_list<const TableSchema*> tables) {
        for (const TableSchema* table : tables)
            run(table->createSql());
    }
    // For a step that may meet the table already made: it then runs nothing and tells the observer
    // nothing.
    void createIfMissing(const TableSchema& table) {
        if (!tableExists(db_, table.name())) run(table.createSql());
    }
    // Without a test: the table and the step's bound guarantee the column is not there yet.
    void add(const TableSchema& table, std::initializer_list<std::string_view> columns) {
        for (std::string_view column : columns)
            run(addColumnSql(table, column));
    }
    // Needed for a table that an earlier step of the same upgrade may have created whole. A file
    // at version 6 gets kitchen_cancellations from the step with bound 7, with "reason", "weight"
    // and "printed_at" in it, so the steps with bounds 14, 20 and 27 find them there; a plain ADD
    // COLUMN would fail on the duplicate name.
    void addIfMissing(const TableSchema& table, std::initializer_list<std::string_view> columns) {
        for (std::string_view column : columns)
            addColumnIfMissing(db_, table, column, observer_);
    }
    // The table is looked up once, before the list; the statements then run in the order given,
    // and the first that fails ends the step.
    void runIfTableExists(const TableSchema& table, std::initializer_list<std::string_view> sqls) {
        if (!tableExists(db_, table.name())) return;
        for (std::string_view sql : sqls)
            run(sql);
    }
    void createV2Indexes() { db::createV2Indexes(db_, observer_); }

private:
    void told(std::string_view sql) {
        // An empty std::function throws when called, and upgrades without an observer pass an
        // empty one.
        if (observer_) observer_(sql);
    }

    Db& db_;
    const CreationObserver& observer_;
};

// Orders written before the discount had a column of its own carry it only in their record
// JSON. Rows that cannot be read keep the column's default.
void backfillOrderDiscounts(StepRunner& s) {
    // The column is added only when the table exists, so a file without orders must pass through
    // here too.
    if (!tableExists(s.db(), OrdersTable::name())) return;
    // The rows are gathered first and written once the SELECT is closed, so that no UPDATE changes
    // the table while it is being read. Only the id and the amount are held in memory, not the
    // JSON.
    std::vector<std::pair<std::string, double>> discounts;
    {
        Statement st = s.db().query("SELECT id, raw_json FROM orders;");
        while (st.step()) {
            if (st.isNull(1)) continue;
            const OrderedJson json = parseJsonOrDiscarded(st.textViewAt(1));
            if (json.is_discarded() || !json.is_object()) continue;
            const auto member = json.find("discount");
            // Only a JSON number counts: {"discount": 150} is written as 150.0, while {"discount":
            // "150"} is text and the row is passed over.
            if (member == json.end() || member->is_null() || !member->is_number()) continue;
            const double discount = member->get<double>();
            // Zero amounts are not written, which spares an UPDATE for every order without a
            // discount.
            if (discount != 0.0) discounts.emplace_back(st.textAt(0), discount);
        }
    }
    for (const auto& [id, discount] : discounts)
        s.write("UPDATE orders SET discount = ? WHERE id = ?;", discount, id);
}

// The dining-table record as the step with bound 26 wrote it, kept here as it was then: the
// step must mean the same on an old file when the record grows later. Keys the table does not
// name are dropped; a missing or null value is written as null (the status as "free").
enum class FrozenKind { Text, Integer, Amount, DateTime, TableStatus };
// What a missing or null value leads to: Required makes the whole record unreadable, so its row
// keeps the old text; Optional writes null; Defaulted writes "free", whatever the key, so it fits
// only the status.
enum class FrozenSort { Required, Optional, Defaulted };
struct FrozenKey {
    std::string_view key;
    FrozenKind kind;
    FrozenSort sort;
};
// The order here is the order of the keys in the rewritten text. An entry added, dropped or moved
// changes what the step writes to old files.
constexpr FrozenKey kDiningTableKeys[] = {
    {"id", FrozenKind::Text, FrozenSort::Required},
    {"deviceId", FrozenKind::Text, FrozenSort::Required},
    {"roomId", FrozenKind::Text, FrozenSort::Optional},
    {"number", FrozenKind::Integer, FrozenSort::Required},
    {"label", FrozenKind::Text, FrozenSort::Optional},
    {"section", FrozenKind::Text, FrozenSort::Required},
    {"capacity", FrozenKind::Integer, FrozenSort::Required},
    {"status", FrozenKind::TableStatus, FrozenSort::Defaulted},
    {"currentGuests", FrozenKind::Integer, FrozenSort::Optional},
    {"currentOrderId", FrozenKind::Text, FrozenSort::Optional},
    {"waiterName", FrozenKind::Text, FrozenSort::Optional},
    {"occupiedAt", FrozenKind::DateTime, FrozenSort::Optional},
    {"serviceFeePercent", FrozenKind::Amount, FrozenSort::Optional},
    {"fixedPrice", FrozenKind::Amount, FrozenSort::Optional},
    {"createdAt", FrozenKind::DateTime, FrozenSort::Required},
    {"updatedAt", FrozenKind::DateTime, FrozenSort::Required},
    {"syncedAt", FrozenKind::DateTime, FrozenSort::Optional},
};

// Called only for a value that is present. Amounts and dates are read and written out again, so
// they end in one form whatever way they were stored; a value of the wrong kind throws instead of
// being converted by guess.
OrderedJson frozenDiningTableValue(const OrderedJson& value, const FrozenKey& k) {
    switch (k.kind) {
        case FrozenKind::Text: return json::readText(value, k.key);
        case FrozenKind::Integer: return json::readInteger(value, k.key);
        case FrozenKind::Amount: return json::writeAmount(json::readAmount(value, k.key), k.key);
        case FrozenKind::DateTime: return json::readDateTime(value, k.key).toIsoString();
        case FrozenKind::TableStatus:
            // The match is exact, case included: "occupied" passes, while "Occupied" or a number
            // throws and the record stays as stored.
            for (std::string_view status : {"free", "occupied", "reserved"}) {
                if (value.is_string() && value.get_ref<const std::string&>() == status)
                    return value;
            }
            throw DecodingError("Unknown table status " + value.dump());
    }
    // Not reached for the five kinds above, since each case returns or throws; it gives the
    // function a value on every path.
    return nullptr;
}

// The stored JSON text in the step's form; roomId, when missing or null, from the room_id
// column, else from the section. Throws DecodingError when the record cannot be read.
std::string frozenDiningTableJson(std::string_view stored,
                                  const std::optional<std::string>& roomIdColumn,
                                  const std::string& section) {
    OrderedJson json = parseJsonOrDiscarded(stored);
    if (json.is_discarded()) throw DecodingError("The stored JSON text is malformed");
    if (!json.is_object()) throw DecodingError("RestaurantTable must be a JSON object");
    // Must come before the loop, where roomId is Optional and would be written as null. With no
    // roomId in the record, a NULL room_id column and the section "hall", the record gets
    // "roomId": "hall"; with room_id "r7" it gets "r7", and a roomId of its own is kept.
    if (json::find(json, "roomId") == nullptr) json["roomId"] = roomIdColumn.value_or(section);
    // Built anew instead of edited in place, which is how keys outside the list drop out and the
    // order becomes the list's.
    OrderedJson out = OrderedJson::object();
    for (const FrozenKey& k : kDiningTableKeys) {
        const OrderedJson* value = json::find(json, k.key);
        try {
            if (value != nullptr) {
                out[std::string(k.key)] = frozenDiningTableValue(*value, k);
            } else if (k.sort == FrozenSort::Required) {
                json::throwMissing(k.key);
            } else {
                out[std::string(k.key)] =
                    k.sort == FrozenSort::Defaulted ? OrderedJson("free") : OrderedJson(nullptr);
            }
        } catch (DecodingError& e) {
            // Caught by reference and rethrown with a bare throw, so the added key travels with
            // the same exception into the warning that the caller logs.
            e.prependPath(k.key);
            throw;
        }
    }
    return encodeJson(out);
}

// Rewrites the record JSON of every dining table not marked deleted in the step's form, where
// "roomId" is never missing. Row by row: one record that cannot be read is left as it is and
// logged, and must not keep the database from opening.
void normalizeTableRawJson(StepRunner& s) {
    Db& db = s.db();
    if (!tableExists(db, "restaurant_tables")) return;
    struct Stored {
        std::string id;
        std::string rawJson;
        std::optional<std::string> roomId;
        std::string section;
    };
    // Read to the end before the first UPDATE, so the query is closed when the table it reads
    // begins to change.
    std::vector<Stored> rows;
    {
        // Rows marked deleted keep their text as it is, so a reader of those cannot count on
        // roomId being there.
        Statement st = db.query("SELECT id, raw_json, room_id, section FROM restaurant_tables "
                                "WHERE deleted = 0 ORDER BY number ASC, id ASC;");
        while (st.step()) {
            rows.push_back({st.textAt(0), st.textAt(1),
                            st.isNull(2) ? std::nullopt : std::optional(st.textAt(2)),
                            st.textAt(3)});
        }
    }
    for (const Stored& row : rows) {
        std::string rewritten;
        try {
            rewritten = frozenDiningTableJson(row.rawJson, row.roomId, row.section);
        } catch (const DecodingError& e) {
            // Only a record that cannot be decoded is passed over. An SQL error from the UPDATE is
            // not caught here: it fails the step and rolls back the rows already rewritten.
            kUpgradeLog.warning("The dining table " + row.id +
                                    " keeps its stored JSON: the record cannot be read",
                                e.describe());
            continue;
        }
        // Goes straight to the connection, so the observer is not told of these rows.
        db.execute(R"(UPDATE "restaurant_tables" SET "raw_json" = ? WHERE "id" = ?;)", rewritten,
                   row.id);
    }
}

// A plain function pointer, so a step's lambda can capture nothing and works only through the
// runner. Versions are recorded by steps alone: a new kSchemaVersion needs a step with that bound,
// or a file one version below would run nothing here and keep its old number.
struct UpgradeStep {
    int bound;  // the step runs on a file whose stored version is below it
    void (*apply)(StepRunner&);
};

// In the order they run. The bounds do not rise all the way: the step with bound 26 runs before
// the one with 25, and those from 32 down to 27 run in descending order (versionAfter keeps a
// resumed upgrade from skipping any of them).
const UpgradeStep kSteps[] = {
    {2,
     [](StepRunner& s) {
         s.create({&RoomsTable::schema(), &StationsTable::schema(), &CustomersTable::schema(),
                   &IdempotencyKeysTable::schema(), &OrderStatusEventsTable::schema(),
                   &OrderLocksTable::schema()});
         // These tables must be there already: ALTER TABLE fails on a missing one and takes the
         // whole step with it. Bounds 2 to 24 rise by one, so each of those steps records its own
         // bound and does not run again once committed; that is why the adds without a test meet
         // no duplicate.
         s.add(OrdersTable::schema(), {"version", "cloud_lsn"});
         s.add(RestaurantTablesTable::schema(), {"room_id", "version", "cloud_lsn"});
         s.add(ShiftsTable::schema(), {"version", "cloud_lsn"});
         s.add(OutboxEntriesTable::schema(), {"idempotency_key", "next_attempt_at"});
         // Last in the step, so that the tables and columns made above exist before any index
         // could name them.
         s.createV2Indexes();
     }},
    {3,
     [](StepRunner& s) {
         s.add(UsersTable::schema(), {"pin_hash", "pin_updated_at"});
     }},
    {4,
     [](StepRunner& s) {
         s.add(OutboxEntriesTable::schema(),
               {"dependency_type", "dependency_id", "dead_lettered_at", "dead_letter_reason"});
     }},
    {5,
     [](StepRunner& s) {
         s.create({&ProductPrinterGroupsTable::schema()});
         s.run("CREATE INDEX IF NOT EXISTS idx_ppg_group ON product_printer_groups(group_id);");
     }},
    {6, [](StepRunner& s) { s.create({&PrinterGroupsTable::schema()}); }},
    {7,
     [](StepRunner& s) {
         s.create({&KitchenCancellationsTable::schema()});
         s.run("CREATE INDEX IF NOT EXISTS idx_kitchen_cancel_order ON "
               "kitchen_cancellations(order_id);");
     }},
    {8,
     [](StepRunner& s) {
         s.create({&FiscalOutboxEntriesTable::schema()});
         s.run("CREATE INDEX IF NOT EXISTS idx_fiscal_outbox_status ON "
               "fiscal_outbox_entries(status, created_at);");
         s.run("CREATE INDEX IF NOT EXISTS idx_fiscal_outbox_payment ON "
               "fiscal_outbox_entries(payment_id);");
     }},
    {9,
     [](StepRunner& s) {
         s.create({&KdsGroupsTable::schema(), &ProductKdsGroupsTable::schema()});
         s.run("CREATE INDEX IF NOT EXISTS idx_pkg_group ON product_kds_groups(group_id);");
     }},
    {10,
     [](StepRunner& s) {
         s.add(PaymentsTable::schema(), {"cloud_lsn"});
         s.create({&ReconciliationStateTable::schema()});
     }},
    {11, [](StepRunner& s) { s.add(OrdersTable::schema(), {"reconciled_at"}); }},
    {12,
     [](StepRunner& s) {
         s.add(OrdersTable::schema(), {"cashier_session_id"});
         s.add(PaymentsTable::schema(), {"cashier_session_id"});
     }},
    {13, [](StepRunner& s) { s.create({&SessionAdoptionsTable::schema()}); }},
    {14, [](StepRunner& s) { s.addIfMissing(KitchenCancellationsTable::schema(), {"reason"}); }},
    {15, [](StepRunner& s) { s.create({&OrderNumberSequencesTable::schema()}); }},
    {16,
     [](StepRunner& s) {
         s.create({&MarkingsTable::schema()});
         s.run("CREATE INDEX IF NOT EXISTS idx_markings_status ON markings(status);");
     }},
    {17,
     [](StepRunner& s) {
         s.addIfMissing(ProductsTable::schema(), {"stock", "track_stock", "cloud_stock_last_seen"});
     }},
    {18,
     [](StepRunner& s) {
         s.addIfMissing(FiscalOutboxEntriesTable::schema(),
                        {"provider", "payload_format", "submission_token"});
         // After the columns, because the index names provider. If the table is missing, both
         // calls do nothing.
         s.runIfTableExists(FiscalOutboxEntriesTable::schema(),
                            {"CREATE INDEX IF NOT EXISTS idx_fiscal_outbox_provider_status ON "
                             "fiscal_outbox_entries(provider, status, created_at);"});
     }},
    {19, [](StepRunner& s) { s.addIfMissing(UsersTable::schema(), {"pin_lookup"}); }},
    {20, [](StepRunner& s) { s.addIfMissing(KitchenCancellationsTable::schema(), {"weight"}); }},
    {21,
     [](StepRunner& s) {
         s.create({&DebtTransactionsTable::schema()});
         // The unique index allows one row for each payment_id. Rows without one are outside it,
         // so there may be any number of them.
         s.runIfTableExists(
             DebtTransactionsTable::schema(),
             {"CREATE INDEX IF NOT EXISTS idx_debt_tx_debtor ON debt_transactions(debtor_id, "
              "occurred_at);",
              "CREATE INDEX IF NOT EXISTS idx_debt_tx_session ON "
              "debt_transactions(cashier_session_id);",
              "CREATE UNIQUE INDEX IF NOT EXISTS idx_debt_tx_payment_unique ON "
              "debt_transactions(payment_id) WHERE payment_id IS NOT NULL;"});
     }},
    {22,
     [](StepRunner& s) {
         s.create({&CashMovementsTable::schema()});
         // The unique index makes the database refuse a second row with the same idempotency_key.
         s.runIfTableExists(CashMovementsTable::schema(),
                            {"CREATE INDEX IF NOT EXISTS idx_cash_movements_session ON "
                             "cash_movements (cashier_session_id);",
                             "CREATE UNIQUE INDEX IF NOT EXISTS idx_cash_movements_idempotency ON "
                             "cash_movements (idempotency_key);"});
     }},
    {23, [](StepRunner& s) { s.create({&CashMovementTypesTable::schema()}); }},
    {24,
     [](StepRunner& s) {
         // The column has to exist before the backfill writes to it; both are in one transaction,
         // so no file is left with the column added and its amounts still missing.
         s.addIfMissing(OrdersTable::schema(), {"discount"});
         backfillOrderDiscounts(s);
     }},
    {26, &normalizeTableRawJson},
    {25,
     [](StepRunner& s) {
         // Both indexes rest on cashier_session_id, which the step with bound 12, earlier in the
         // list, adds to the two tables.
         s.runIfTableExists(
             OrdersTable::schema(),
             {"CREATE INDEX IF NOT EXISTS idx_orders_session ON orders(cashier_session_id);"});
         s.runIfTableExists(
             PaymentsTable::schema(),
             {"CREATE INDEX IF NOT EXISTS idx_payments_session ON payments(cashier_session_id);"});
     }},
    // A file below version 31 has no aggregator_orders yet: these adds and the update find
    // nothing, and the next step creates the table with every column.
    {32,
     [](StepRunner& s) {
         // Has work to do on a file at version 31: rows with acked_at set get acked_revision 1.
         // The NULL test keeps a revision that is already recorded, should the step run again.
         s.addIfMissing(AggregatorOrdersTable::schema(), {"revision", "acked_revision"});
         s.runIfTableExists(AggregatorOrdersTable::schema(),
                            {"UPDATE aggregator_orders SET acked_revision = 1 WHERE acked_at IS "
                             "NOT NULL AND acked_revision IS NULL;"});
     }},
    {31, [](StepRunner& s) { s.create({&AggregatorOrdersTable::schema()}); }},
    {30, [](StepRunner& s) { s.addIfMissing(OrdersTable::schema(), {"source"}); }},
    {29,
     [](StepRunner& s) {
         s.create(
             {&RecipesTable::schema(), &RecipeItemsTable::schema(), &IngredientsTable::schema()});
     }},
    {28, [](StepRunner& s) { s.create({&KdsStopAcksTable::schema()}); }},
    {27,
     [](StepRunner& s) {
         s.addIfMissing(KitchenCancellationsTable::schema(), {"printed_at", "kds_acked_at"});
     }},
    {33, [](StepRunner& s) { s.createIfMissing(CombosTable::schema()); }},
    {34, [](StepRunner& s) { s.createIfMissing(OrderReturnsTable::schema()); }},
    {35,
     [](StepRunner& s) {
         s.addIfMissing(OrderReturnsTable::schema(), {"cash_refund", "card_refund"});
     }},
    // A file below version 8 gets the fiscal queue whole from that step; nothing to add here.
    {36,
     [](StepRunner& s) {
         s.addIfMissing(FiscalOutboxEntriesTable::schema(), {"commit_started_at"});
     }},
    {37,
     [](StepRunner& s) { s.addIfMissing(FiscalOutboxEntriesTable::schema(), {"terminal_id"}); }},
    {38, [](StepRunner& s) { s.createIfMissing(KitchenPrintJobsTable::schema()); }},
};

// The version to record once the step at `done` has committed: one below the lowest bound
// still to run, so that an opening from there runs every step not yet done; the current
// version after the last step.
int versionAfter(std::size_t done, int storedVersion) {
    int lowest = kSchemaVersion + 1;
    for (std::size_t i = done + 1; i < std::size(kSteps); ++i) {
        // Bounds the file had already passed do not count. For a file at 30, the step with bound
        // 32 leaves only 31 of the descending run and records 30; counting 27 as well would record
        // 26 and move the file backwards.
        if (kSteps[i].bound > storedVersion) lowest = std::min(lowest, kSteps[i].bound);
    }
    return lowest - 1;
}

}  // namespace

// The comparison is exact, case included, though SQLite itself ignores case in table names: the
// name must be spelt as it was created. A view of the same name does not count.
bool tableExists(Db& db, std::string_view name) {
    Statement st =
        db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?;", name);
    return st.step();
}

bool addColumnIfMissing(Db& db, const TableSchema& table, std::string_view column,
                        const CreationObserver& afterStatement) {
    const std::string sql = addColumnSql(table, column);  // an undeclared column fails first
    // A missing table is no error: the answer is the same false as for a column already there.
    if (!tableExists(db, table.name())) return false;
    {
        Statement st = db.query("PRAGMA table_info(\"" + table.name() + "\");");
        const int nameColumn = st.columnIndex("name");
        while (st.step()) {
            if (st.textViewAt(nameColumn) == column) return false;
        }
    }
    db.executeScript(sql);
    if (afterStatement) afterStatement(sql);
    return true;
}

void upgradeSchema(Db& db, int storedVersion, const CreationObserver& afterStatement) {
    kUpgradeLog.info("Upgrading the database from schema version " + std::to_string(storedVersion) +
                     " to " + std::to_string(kSchemaVersion));
    StepRunner runner(db, afterStatement);
    int reached = storedVersion;
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        const UpgradeStep& step = kSteps[i];
        // Compared with the version at the start, not with the one reached since, so that the set
        // of steps to run stays fixed through the whole loop and agrees with what versionAfter
        // counts.
        if (step.bound <= storedVersion) continue;
        const int version = versionAfter(i, storedVersion);
        try {
            // The version is part of the same transaction as the step's changes, so the file can
            // never hold one without the other.
            db.transaction([&](Db& c) {
                step.apply(runner);
                c.setUserVersion(version);
            });
        } catch (const std::exception& e) {
            // The two numbers can lie far apart: a file at 26 that fails in the step with bound 31
            // stays at 26, although the step with bound 32 has already been committed.
            kUpgradeLog.severe("The schema upgrade step to version " + std::to_string(step.bound) +
                                   " failed; the file stays at schema version " +
                                   std::to_string(reached),
                               e.what());
            throw;
        }
        // Moved on only after the commit, so the message above names a version the file really
        // has.
        reached = version;
    }
}

}  // namespace kelmor::db
