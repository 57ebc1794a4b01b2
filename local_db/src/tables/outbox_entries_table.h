// The durable cloud outbox: one row per local change the cloud must learn, pushed by the
// drainer and deleted once the cloud accepted it; a row given up stays as a dead letter until it
// is revived or deleted. The words its writers store are outbox_dao.h's.
#pragma once

#include "local_db/src/tables/table.h"

#include <cstdint>
#include <string>

namespace kelmor::db {

// id is SQLite's row id and never reused, also after the newest entry was deleted. A parent
// (dependency_type, dependency_id) names the entity key of the entry that must reach the cloud
// first; both are set together or both NULL. next_attempt_at NULL means due at once.
#define KELMOR_OUTBOX_ENTRIES_COLUMNS(COL)                                                         \
    COL(id, Integer, AutoKey)                                                                      \
    COL(entityType, Text, Required)                                                                \
    COL(entityId, Text, Required)                                                                  \
    COL(operation, Text, Required)                                                                 \
    COL(payload, Text, Required)                                                                   \
    COL(idempotencyKey, Text, Nullable)                                                            \
    COL(createdAt, DateTime, Required)                                                             \
    COL(attempts, Integer, Default, 0)                                                             \
    COL(nextAttemptAt, DateTime, Nullable)                                                         \
    COL(lastError, Text, Nullable)                                                                 \
    COL(dependencyType, Text, Nullable)                                                            \
    COL(dependencyId, Text, Nullable)                                                              \
    COL(deadLetteredAt, DateTime, Nullable)                                                        \
    COL(deadLetterReason, Text, Nullable)

KELMOR_TABLE(OutboxEntriesTable, "outbox_entries", OutboxEntryRow, OutboxEntriesCompanion,
             KELMOR_OUTBOX_ENTRIES_COLUMNS)

}  // namespace kelmor::db
