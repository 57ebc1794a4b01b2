// The descriptions of the reference tables (catalogue, combos, recipes, staff, customers, floor
// plan, kitchen routing, reservations), in the order the schema declares them.
#pragma once

#include "local_db/src/tables/table_schema.h"

#include <vector>

namespace kelmor::db {

const std::vector<const TableSpec*>& referenceTables();

}  // namespace kelmor::db
