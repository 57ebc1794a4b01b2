// Every table of the database in declaration order, which is the order of creation and of the
// full wipe. The reference tables and the operational tables are declared apart and meet here.
#pragma once

#include "local_db/src/tables/table_schema.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

// The SQL names of all tables of the schema, in declaration order.
const std::vector<std::string_view>& tableDeclarationOrder();

// The descriptions of the tables this build declares, in declaration order.
const std::vector<const TableSpec*>& allTables();

// The names in the declaration order that this build declares no table for; empty once every
// table is declared.
std::vector<std::string> undeclaredTables();

}  // namespace kelmor::db
