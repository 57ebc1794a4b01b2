// Which products each printer group prints: the kitchen fire service routes an order's items
// by it, and the monitoring window's binding dialog edits it. Stateless.
#pragma once

#include "local_db/src/dao/product_group_bindings.h"

namespace kelmor::db {

class ProductPrinterGroupsDao : public ProductGroupBindings<ProductPrinterGroupsTable> {};

}  // namespace kelmor::db
