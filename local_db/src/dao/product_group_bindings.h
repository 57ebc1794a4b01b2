// What the two binding tables share: a product bound to a printer group (product_printer_groups)
// or to a KDS group (product_kds_groups), many to many, both sides named by id only. Bindings
// are real rows, deleted for real. No operation sorts: rows come in SQLite's order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;
struct ProductKdsGroupsTable;
struct ProductPrinterGroupsTable;

// Product id -> its group ids in row order; a product without a binding has no key.
using GroupIdsByProduct = std::map<std::string, std::vector<std::string>, std::less<>>;

template <class Table> class ProductGroupBindings {
public:
    // Binds the pair; a pair already bound stays as it was, its creation time included.
    void addBinding(Db& db, std::string_view productId, std::string_view groupId) const;
    // Unbinds the pair; an unknown pair changes nothing.
    void removeBinding(Db& db, std::string_view productId, std::string_view groupId) const;
    // Removes every binding of the group; returns how many.
    int deleteByGroup(Db& db, std::string_view groupId) const;
    std::vector<std::string> productIdsForGroup(Db& db, std::string_view groupId) const;
    // One statement for the whole list; an empty list reads nothing.
    GroupIdsByProduct groupIdsForProducts(Db& db, const std::vector<std::string>& productIds) const;
};

extern template class ProductGroupBindings<ProductPrinterGroupsTable>;
extern template class ProductGroupBindings<ProductKdsGroupsTable>;

}  // namespace kelmor::db
