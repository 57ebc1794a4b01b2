// The users table: the branch's staff as the cloud lists them, the whole User record as JSON in
// raw_json. The PIN itself is never stored: pin holds the empty text, and the sign-in uses the
// cloud's bcrypt hash and lookup value.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

#define KELMOR_USERS_COLUMNS(COL)                                                                  \
    COL(id, Text, Key)                                                                             \
    COL(deviceId, Text, Required)                                                                  \
    COL(name, Text, Required)                                                                      \
    COL(role, Text, Required)                                                                      \
    COL(pin, Text, Required)                                                                       \
    COL(pinHash, Text, Nullable)                                                                   \
    COL(pinLookup, Text, Nullable)                                                                 \
    COL(pinUpdatedAt, DateTime, Nullable)                                                          \
    COL(isActive, Bool, Default, true)                                                             \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

KELMOR_TABLE(UsersTable, "users", UserRow, UsersCompanion, KELMOR_USERS_COLUMNS)

}  // namespace kelmor::db
