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
    // A live never-drop entry is escalated from this many counted failures on, or once it is
    // older than kEscalationAge.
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
    // Live never-drop entries that have failed too often or waited too long, oldest first.
    std::vector<OutboxEntryRow> escalatedNeverDrop(Db& db) const;
    // Any entry of the key, live or dead.
    bool hasEntryFor(Db& db, std::string_view entityType, std::string_view entityId) const;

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

    // ---- bulk changes; each returns the entries changed ----
    // Revives dead letters whose reason is retryable ("max attempts (...", "parent ...").
    int resurrectRetryableDeadLetters(Db& db) const;
    // Revives every dead letter of the type, whatever its reason.
    int resurrectDeadLettersOfType(Db& db, std::string_view entityType) const;
    // Revives the dead entries of one key and those that depend on it directly; poisoned ones
    // only with includePoison.
    int resurrectDeadChain(Db& db, std::string_view entityType, std::string_view entityId,
                           bool includePoison = false) const;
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
