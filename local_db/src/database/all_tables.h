// Every table of the database in declaration order, which is the order of creation and of the
// full wipe. A table joins the schema by taking its place in this one list.
#pragma once

#include "local_db/src/tables/table_schema.h"

#include <vector>

namespace kelmor::db {

const std::vector<const TableSchema*>& allTables();

}  // namespace kelmor::db
