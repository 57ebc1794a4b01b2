#include "local_db/tests/support/schema_fixture.h"

#include "local_db/src/database/all_tables.h"
#include "local_db/src/tables/column_spec.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace kelmor::test {

namespace {

using db::ColumnKind;
using db::ColumnMode;
using db::ColumnSpec;
using db::TableSpec;

struct StandIn {
    std::string_view name;
    bool autoKey;
    // The key field first, then the fields the indexes name.
    std::vector<std::string> fields;
};

// The operational tables with the columns that the index statements of a new file name.
const std::vector<StandIn>& operationalStandIns() {
    static const std::vector<StandIn> standIns = {
        {"orders",
         false,
         {"id", "status", "deviceId", "tableId", "syncedAt", "updatedAt", "cashierSessionId"}},
        {"shifts", false, {"id", "userId", "status"}},
        {"payments", false, {"id", "orderId", "cashierSessionId"}},
        {"delivery_orders", false, {"id", "status"}},
        {"outbox_entries", true, {"id", "createdAt", "nextAttemptAt"}},
        {"idempotency_keys", false, {"key", "expiresAt"}},
        {"order_status_events", false, {"id", "orderId", "occurredAt", "syncedAt"}},
        {"order_locks", false, {"orderId", "expiresAt"}},
        {"kitchen_cancellations", false, {"id"}},
        {"order_returns", false, {"id"}},
        {"fiscal_outbox_entries", true, {"id", "status", "createdAt", "paymentId"}},
        {"kds_stop_acks", false, {"orderId", "deviceId"}},
        {"reconciliation_state", false, {"branchId"}},
        {"session_adoptions", true, {"id"}},
        {"order_number_sequences", false, {"seqDate"}},
        {"markings", false, {"code"}},
        {"debt_transactions",
         false,
         {"id", "debtorId", "occurredAt", "cashierSessionId", "paymentId"}},
        {"cash_movements", false, {"id", "cashierSessionId", "idempotencyKey"}},
        {"cash_movement_types", false, {"id"}},
        {"aggregator_orders", false, {"orderId"}},
    };
    return standIns;
}

std::unique_ptr<TableSpec> standInFor(std::string_view name) {
    const auto& standIns = operationalStandIns();
    const auto it = std::find_if(standIns.begin(), standIns.end(),
                                 [&](const StandIn& s) { return s.name == name; });
    if (it == standIns.end()) {
        throw std::logic_error("No stand-in for the undeclared table " + std::string(name));
    }
    std::vector<ColumnSpec> columns;
    for (std::size_t i = 0; i < it->fields.size(); ++i) {
        if (i == 0) {
            columns.emplace_back(it->fields[i],
                                 it->autoKey ? ColumnKind::Integer : ColumnKind::Text,
                                 it->autoKey ? ColumnMode::AutoKey : ColumnMode::Key, std::nullopt);
        } else {
            columns.emplace_back(it->fields[i], ColumnKind::Text, ColumnMode::Nullable,
                                 std::nullopt);
        }
    }
    return std::make_unique<TableSpec>(std::string(name), std::move(columns));
}

}  // namespace

const std::vector<const TableSpec*>& schemaUnderTest() {
    static const std::vector<std::unique_ptr<TableSpec>> standIns = [] {
        std::vector<std::unique_ptr<TableSpec>> made;
        for (const std::string& name : db::undeclaredTables())
            made.push_back(standInFor(name));
        return made;
    }();
    static const std::vector<const TableSpec*> tables = [] {
        std::vector<const TableSpec*> all;
        for (std::string_view name : db::tableDeclarationOrder()) {
            for (const TableSpec* t : db::allTables()) {
                if (t->name() == name) all.push_back(t);
            }
            for (const auto& t : standIns) {
                if (t->name() == name) all.push_back(t.get());
            }
        }
        return all;
    }();
    return tables;
}

db::SchemaHooks creatingSchemaUnderTest(db::CreationObserver afterStatement) {
    db::SchemaHooks hooks;
    hooks.create = [afterStatement = std::move(afterStatement)](db::Db& c) {
        db::createSchema(c, schemaUnderTest(), afterStatement);
    };
    return hooks;
}

void insertSampleRow(db::Db& c, const TableSpec& table, int n, SampleColumns which,
                     const std::optional<std::pair<std::string, std::int64_t>>& extra) {
    std::string names;
    std::string marks;
    auto add = [&](const std::string& name) {
        names += (names.empty() ? "\"" : ", \"") + name + "\"";
        marks += marks.empty() ? "?" : ", ?";
    };
    std::vector<const ColumnSpec*> columns;
    for (const ColumnSpec& column : table.columns()) {
        if (column.autoIncrement()) continue;
        if (which == SampleColumns::RequiredOnly && !column.requiredOnInsert()) continue;
        add(column.name());
        columns.push_back(&column);
    }
    if (extra) add(extra->first);
    db::Statement st = c.prepare("INSERT INTO \"" + table.name() + "\"" +
                                 (names.empty() ? std::string(" DEFAULT VALUES")
                                                : " (" + names + ") VALUES (" + marks + ")"));
    int index = 1;
    for (const ColumnSpec* column : columns) {
        switch (column->kind()) {
            case ColumnKind::Text: st.bind(index, column->name() + "-" + std::to_string(n)); break;
            case ColumnKind::Integer: st.bind(index, std::int64_t{n}); break;
            case ColumnKind::Real: st.bind(index, n + 0.5); break;
            case ColumnKind::Bool: st.bind(index, true); break;
            case ColumnKind::DateTime: st.bind(index, std::int64_t{1'700'000'000} + n); break;
        }
        ++index;
    }
    if (extra) st.bind(index, extra->second);
    st.execute();
}

int countRows(db::Db& c, std::string_view table) {
    auto st = c.query("SELECT COUNT(*) FROM \"" + std::string(table) + "\"");
    st.step();
    return static_cast<int>(st.int64At(0));
}

std::vector<std::pair<std::string, std::string>> schemaObjects(db::Db& c, std::string_view type) {
    auto st = c.query("SELECT name, sql FROM sqlite_master WHERE type = ? AND sql IS NOT NULL "
                      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid",
                      type);
    std::vector<std::pair<std::string, std::string>> objects;
    while (st.step())
        objects.emplace_back(st.textAt(0), st.textAt(1));
    return objects;
}

}  // namespace kelmor::test
