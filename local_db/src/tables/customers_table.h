// The customers table: the branch's customers from the cloud and from the terminals, the whole
// Customer record as JSON in raw_json. A phone is not unique.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// The list takes the macro COL as a parameter, so the table macro can expand the same columns in
// more than one way. Each line but the last must end in a backslash; a // comment placed inside
// would swallow the columns after it. The fourth argument is given just for Default columns: a new
// customer starts with 0 visits, 0.0 spent and not deleted.
#define KELMOR_CUSTOMERS_COLUMNS(COL)                                                              \
    COL(id, Text, Key)                                                                             \
    COL(name, Text, Required)                                                                      \
    COL(phone, Text, Nullable)                                                                     \
    COL(email, Text, Nullable)                                                                     \
    COL(visitCount, Integer, Default, 0)                                                           \
    COL(totalSpent, Real, Default, 0.0)                                                            \
    COL(customerGroup, Text, Nullable)                                                             \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

// The column macro is passed by name, without parentheses, so it stays unexpanded until the table
// macro applies it.
KELMOR_TABLE(CustomersTable, "customers", CustomerRow, CustomersCompanion, KELMOR_CUSTOMERS_COLUMNS)

}  // namespace kelmor::db
