// The durable cloud outbox: every local change the cloud must learn, stored in the same
// transaction as the change and kept until the drainer has pushed it. Works on rows only; the
// payload is the caller's JSON text, read here only to move entries to an adopted cashier
// session. No operation drops a live entry on its own: the attempt limit, and which entries may
// never be given up, are the drainer's decisions; the DAO has no limit and deletes only by id.
#pragma once

#include "core/utils/clock.h"
#include "local_db/src/tables/outbox_entries_table.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

// The words the outbox's writers store and the texts they build.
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

// The optional parts of a new entry. The parent, when there is one, is given as both its type
// and its id.
struct OutboxEnqueueOptions {
    // The key the pusher sends; absent or blank gets a new random UUID at enqueue.
    std::optional<std::string> idempotencyKey;
    std::optional<std::string> dependencyType;
    std::optional<std::string> dependencyId;
};

class OutboxDao {
public:
    // Entries that move money or close a drawer: the drainer never gives them up, so they can
    // fail for a long time, and they are escalated once they have.
    static bool isNeverDrop(std::string_view entityType);
    // The entries listed when they have failed for long: the never-drop ones, and session
    // openings, which the drainer does not give up for a failure that may pass.
    static bool isEscalatedWhenStuck(std::string_view entityType);
    // A live entry of those types is escalated from this many counted failures on, or once it
    // is older than kEscalationAge.
    static constexpr std::int64_t kEscalationAttempts = 10;
    static constexpr std::chrono::seconds kEscalationAge{900};

    // The wait before the next attempt after `attempts` counted failures: 10 s after the
    // first, doubling, 300 s from the sixth on.
    static std::chrono::seconds backoffAfter(std::int64_t attempts);

    // The clock must outlive the object (systemClock() does).
    explicit OutboxDao(const Clock& clock = systemClock()) : clock_(&clock) {}

    // ---- adding and reading ----
    // A plain insert, created now, due at once; returns the new entry's id. Another entry of
    // the same key is not looked for, nor is the parent checked. std::invalid_argument when
    // only one of dependencyType and dependencyId is given.
    std::int64_t enqueue(Db& db, std::string_view entityType, std::string_view entityId,
                         std::string_view operation, std::string_view payload,
                         const OutboxEnqueueOptions& options = {}) const;
    // Live entries that are due, oldest first: created_at, then id, so that two changes made
    // in one second go out in the order they were made. Dependencies are the drainer's.
    std::vector<OutboxEntryRow> pending(Db& db, int limit) const;
    // Dead letters in the order they were given up.
    std::vector<OutboxEntryRow> deadLettered(Db& db, int limit = 100) const;
    std::int64_t count(Db& db) const;  // live entries
    std::int64_t deadLetterCount(Db& db) const;
    // Live entries of the escalated types that have failed too often or waited too long,
    // oldest first.
    std::vector<OutboxEntryRow> escalatedNeverDrop(Db& db) const;
    // Any entry of the key, live or dead.
    bool hasEntryFor(Db& db, std::string_view entityType, std::string_view entityId) const;
    // A live entry of the key.
    bool hasLiveEntryFor(Db& db, std::string_view entityType, std::string_view entityId) const;
    // Whether a live order, payment, cash movement or return booked to the cashier session (its
    // payload's "cashierSessionId") is still waiting: the session's close must not reach the
    // cloud before the money booked to it.
    bool hasLiveMoneyOfSession(Db& db, std::string_view sessionId) const;

    // ---- key sets, one query each ----
    std::set<std::string> liveEntityKeys(Db& db) const;
    std::set<std::string> deadEntityKeys(Db& db) const;
    // The parents named by dead letters.
    std::set<std::string> deadDependencyKeys(Db& db) const;

    // ---- one entry; an unknown id changes nothing ----
    // Counts a failed push (attempts + 1, last_error) and schedules the next attempt.
    void recordFailure(Db& db, std::int64_t id, std::string_view error) const;
    // Next attempt after the delay; nothing counted.
    void defer(Db& db, std::int64_t id, std::chrono::seconds delay) const;
    // Gives the entry up; attempts and last_error stay.
    void markDeadLetter(Db& db, std::int64_t id, std::string_view reason) const;
    void remove(Db& db, std::int64_t id) const;
    // Replaces the payload, live or dead: what the pusher filled in at the first push is kept,
    // so that every retry sends the same body under the same key.
    void rewritePayload(Db& db, std::int64_t id, std::string_view payload) const;

    // ---- bulk changes; each returns the entries changed ----
    // Revives dead letters whose reason is retryable ("max attempts (...", "parent ...").
    int resurrectRetryableDeadLetters(Db& db) const;
    // Revives every dead letter of the type, whatever its reason.
    int resurrectDeadLettersOfType(Db& db, std::string_view entityType) const;
    // Revives the dead entries of one key and those that depend on it directly; poisoned ones
    // only with includePoison.
    int resurrectDeadChain(Db& db, std::string_view entityType, std::string_view entityId,
                           bool includePoison = false) const;
    // Revives the dead orders, payments, cash movements and returns booked to the cashier
    // session (their payload's "cashierSessionId"), whatever they died of, and the dead entries
    // that depend on one of them directly: a closing drawer must not reach the cloud before the
    // money booked to it.
    int resurrectDeadMoneyOfSession(Db& db, std::string_view sessionId) const;
    // Every live entry with a delay becomes due at once.
    int clearBackoffDelays(Db& db) const;
    // As clearBackoffDelays, and every live attempt count returns to 0.
    int resetAllBackoffs(Db& db) const;

    // ---- cashier sessions ----
    // Moves the live entries of the old session to the new one: a JSON object payload's
    // "cashierSessionId" and a "session_open" parent. Passes over the old session's own
    // opening entry and payloads that are not JSON objects. Returns the entries rewritten.
    int rekeySession(Db& db, std::string_view oldSessionId, std::string_view newSessionId) const;
    // The session that the newest live "session_close" entry of the device closes, if any.
    std::optional<std::string> liveSessionCloseSessionIdForDevice(Db& db,
                                                                  std::string_view deviceId) const;

private:
    const Clock* clock_;
};

}  // namespace kelmor::db
