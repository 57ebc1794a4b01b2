// Which products each KDS group shows: the kitchen display routes read it, the monitoring
// window's binding dialog edits it, and the cloud pull rewrites the bindings of every product it
// receives. Stateless.
#pragma once

#include "local_db/src/dao/product_group_bindings.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class ProductKdsGroupsDao : public ProductGroupBindings<ProductKdsGroupsTable> {
public:
    std::vector<std::string> groupIdsForProduct(Db& db, std::string_view productId) const;
    // Replaces the product's bindings with the groups, each once (a repeated id binds once).
    // One transaction: a reader never sees the old bindings gone and the new ones missing.
    void setGroupsForProduct(Db& db, std::string_view productId,
                             const std::vector<std::string>& groupIds) const;
};

}  // namespace kelmor::db
