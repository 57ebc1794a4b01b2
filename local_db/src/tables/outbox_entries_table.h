// The durable cloud outbox: one row per local change the cloud must learn, pushed by the
// drainer and deleted once the cloud accepted it; a row given up stays as a dead letter until it
// is revived or deleted. Beside the table: the words its writers store and the texts they build.
#pragma once

#include "local_db/src/tables/table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

namespace outbox {

// Operations.
inline constexpr std::string_view kCreate = "create";
inline constexpr std::string_view kPatch = "patch";
inline constexpr std::string_view kUpdate = "update";

// Entity types, each written with one operation.
inline constexpr std::string_view kOrder = "order";                           // create
inline constexpr std::string_view kOrderItems = "order_items";                // patch
inline constexpr std::string_view kOrderStatus = "order_status";              // patch
inline constexpr std::string_view kOrderGuests = "order_guests";              // patch
inline constexpr std::string_view kOrderLabel = "order_label";                // patch
inline constexpr std::string_view kOrderNotes = "order_notes";                // patch
inline constexpr std::string_view kOrderCustomer = "order_customer";          // patch
inline constexpr std::string_view kOrderWaiter = "order_waiter";              // patch
inline constexpr std::string_view kOrderTable = "order_table";                // patch
inline constexpr std::string_view kPayment = "payment";                       // create
inline constexpr std::string_view kOrderReturn = "order_return";              // create
inline constexpr std::string_view kSessionOpen = "session_open";              // create
inline constexpr std::string_view kSessionClose = "session_close";            // patch
inline constexpr std::string_view kCashMovement = "cash_movement";            // create
inline constexpr std::string_view kDebtRepayment = "debt_repayment";          // create
inline constexpr std::string_view kCustomer = "customer";                     // create
inline constexpr std::string_view kReservation = "reservation";               // create
inline constexpr std::string_view kReservationStatus = "reservation_status";  // update
inline constexpr std::string_view kReservationTables = "reservation_tables";  // update
inline constexpr std::string_view kTableStatus = "table_status";              // patch

// The revival of retryable dead letters selects reasons by these beginnings, so they are fixed.
inline constexpr std::string_view kMaxAttemptsReasonPrefix = "max attempts";
inline constexpr std::string_view kPoisonReasonPrefix = "poison (";
inline constexpr std::string_view kParentReasonPrefix = "parent ";

// An entry's entity key, which is also how a child names its parent: "order|o1".
std::string entityKey(std::string_view entityType, std::string_view entityId);

// Dead-letter reasons: retries exhausted, "max attempts (8) exceeded: <last error>"; a rejection
// no retry can cure, "poison (422): <detail>"; a parent given up, "parent order|o1 dead-lettered".
std::string maxAttemptsReason(std::int64_t attemptLimit, std::string_view lastError);
std::string poisonReason(int httpStatus, std::string_view detail);
std::string parentDeadLetteredReason(std::string_view parentType, std::string_view parentId);

// Idempotency keys of the entries the system makes on its own: a lost session opening
// enqueued again, and an order or payment enqueued again by reconciliation.
std::string sessionOpenRecoveryKey(std::string_view sessionId);
std::string reconcileOrderKey(std::string_view orderId);
std::string reconcilePaymentKey(std::string_view paymentId);

// The idempotency key stored at enqueue: the given key, or, when there is none (or it is
// blank), a new random UUID. A key derived from the row id would repeat once the database is
// recreated and ids start again, and the cloud would then drop a new change as a replay.
std::string idempotencyKeyForEnqueue(const std::optional<std::string>& given);

}  // namespace outbox

}  // namespace kelmor::db
