// The stored answers to write requests that carried an "Idempotency-Key", so that a retried
// request is answered from the store instead of being executed twice. A row counts only while
// expires_at is later than now; storing a key again replaces the whole row.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// key: the header value as sent, not combined with the device or the path.
#define KELMOR_IDEMPOTENCY_KEYS_COLUMNS(COL)                                                       \
    COL(key, Text, Key)                                                                            \
    COL(method, Text, Required)                                                                    \
    COL(path, Text, Required)                                                                      \
    COL(statusCode, Integer, Required)                                                             \
    COL(responseBody, Text, Required)                                                              \
    COL(createdAt, DateTime, Required)                                                             \
    COL(expiresAt, DateTime, Required)

KELMOR_TABLE(IdempotencyKeysTable, "idempotency_keys", IdempotencyKeyRow, IdempotencyKeysCompanion,
             KELMOR_IDEMPOTENCY_KEYS_COLUMNS)

}  // namespace kelmor::db
