// The registry of the operational tables (the tables that sales and the queues write), for the
// code that creates, checks or wipes the whole schema.
#pragma once

#include "local_db/src/tables/table_schema.h"

#include <vector>

namespace kelmor::db {

// The descriptions of the twenty operational tables, in the database's declaration order
// (orders, shifts, payments, delivery_orders, outbox_entries, ...), so that the creation of
// the whole schema can place them among the reference tables by merging, not by sorting.
const std::vector<const TableSpec*>& operationalTableSpecs();

}  // namespace kelmor::db
