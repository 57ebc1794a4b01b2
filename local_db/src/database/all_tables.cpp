#include "local_db/src/database/all_tables.h"

#include "local_db/src/tables/operational_tables.h"
#include "local_db/src/tables/reference_tables.h"

#include <algorithm>
#include <stdexcept>

namespace kelmor::db {

namespace {

// The operational tables join the reference tables here, in their own declaration order.
const std::vector<const TableSpec*>& operationalTables() {
    static const std::vector<const TableSpec*> tables = operationalTableSpecs();
    return tables;
}

const TableSpec* findTable(const std::vector<const TableSpec*>& tables, std::string_view name) {
    const auto it = std::find_if(tables.begin(), tables.end(),
                                 [&](const TableSpec* t) { return t->name() == name; });
    return it == tables.end() ? nullptr : *it;
}

std::vector<const TableSpec*> declaredTables() {
    std::vector<const TableSpec*> declared = referenceTables();
    declared.insert(declared.end(), operationalTables().begin(), operationalTables().end());
    return declared;
}

}  // namespace

const std::vector<std::string_view>& tableDeclarationOrder() {
    static const std::vector<std::string_view> order = {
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
    };
    return order;
}

const std::vector<const TableSpec*>& allTables() {
    static const std::vector<const TableSpec*> tables = [] {
        const std::vector<const TableSpec*> declared = declaredTables();
        std::vector<const TableSpec*> ordered;
        for (std::string_view name : tableDeclarationOrder()) {
            if (const TableSpec* table = findTable(declared, name)) ordered.push_back(table);
        }
        // A table outside the order would never be created, and one declared twice would be
        // created from whichever description came first.
        for (const TableSpec* table : declared) {
            if (std::count_if(declared.begin(), declared.end(), [&](const TableSpec* t) {
                    return t->name() == table->name();
                }) != 1) {
                throw std::logic_error("The table " + table->name() + " is declared twice");
            }
            if (!findTable(ordered, table->name())) {
                throw std::logic_error("The table " + table->name() +
                                       " has no place in the declaration order");
            }
        }
        return ordered;
    }();
    return tables;
}

std::vector<std::string> undeclaredTables() {
    std::vector<std::string> missing;
    for (std::string_view name : tableDeclarationOrder()) {
        if (!findTable(allTables(), name)) missing.emplace_back(name);
    }
    return missing;
}

}  // namespace kelmor::db
