/*
 * Stores changes bound for the cloud as rows of outbox_entries and moves them between two states:
 * live while dead_lettered_at is NULL, dead once it is set. enqueue adds a live row and pending
 * hands out those whose delay has passed. After a push the caller removes the row, puts it off
 * with recordFailure or defer, or gives it up with markDeadLetter; the resurrect methods turn dead
 * rows back into live ones. Which dead rows can be revived is read from the start of their stored
 * reason, so the reason texts built at the end and the LIKE patterns at the top must agree.
 */
#include "local_db/src/dao/outbox_dao.h"

#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"
#include "core/utils/uuid.h"
#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/sqlite/db.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace kelmor::db {

namespace {

constexpr std::array<std::string_view, 3> kNeverDropTypes{
    outbox::kSessionClose, outbox::kCashMovement, outbox::kOrderReturn};
// The never-drop types and session_open. Neither list is built from the other, so a type added
// above has to be added here too.
constexpr std::array<std::string_view, 4> kEscalatedTypes{
    outbox::kSessionClose, outbox::kCashMovement, outbox::kOrderReturn, outbox::kSessionOpen};

// This column alone decides the state; the reason and the attempt count are not consulted. The
// conditions are macros so that they join the neighbouring string literals into one SQL text.
#define KELMOR_LIVE "dead_lettered_at IS NULL"
#define KELMOR_DEAD "dead_lettered_at IS NOT NULL"
// Queue order: a revived entry keeps its place by created_at; ties go by id, the enqueue order.
#define KELMOR_QUEUE_ORDER " ORDER BY created_at ASC, id ASC"
// Ends in "AND", so each use must append a condition. Attempts return to 0, which starts the
// backoff from the beginning again, while last_error stays. Live rows are never touched, so the
// row count returned is the number really revived.
#define KELMOR_REVIVE                                                                              \
    "UPDATE outbox_entries SET dead_lettered_at = NULL, dead_letter_reason = NULL, "               \
    "attempts = 0, next_attempt_at = NULL WHERE " KELMOR_DEAD " AND "
// Takes up ?1 and ?2, so further parameters in the same statement start at ?3. The outer
// parentheses keep the OR from escaping the AND before it. A NULL reason matches neither pattern.
#define KELMOR_RETRYABLE "(dead_letter_reason LIKE ?1 OR dead_letter_reason LIKE ?2)"

// The LIKE patterns of the retryable reasons, bound as ?1 and ?2.
const std::string& maxAttemptsPattern() {
    // "max attempts%" matches "max attempts (8) exceeded: timeout" but not "poison (422): ...".
    // The prefix must stay free of % and _, which LIKE would read as wildcards.
    static const std::string pattern = std::string(outbox::kMaxAttemptsReasonPrefix) + "%";
    return pattern;
}
const std::string& parentPattern() {
    static const std::string pattern = std::string(outbox::kParentReasonPrefix) + "%";
    return pattern;
}

std::int64_t single(Statement st) {
    // No row and a NULL value both count as 0.
    if (!st.step() || st.isNull(0)) return 0;
    return st.int64At(0);
}

// Entity keys from a query whose two columns are a type and an id.
std::set<std::string> keysOf(Statement st) {
    std::set<std::string> keys;
    // Each key is built as a new string before the next step, because the views into the row do
    // not outlast it.
    while (st.step())
        keys.insert(outbox::entityKey(st.textViewAt(0), st.textViewAt(1)));
    return keys;
}

// The payload as a JSON object, or nothing when it is not one.
std::optional<OrderedJson> payloadObject(std::string_view payload) {
    OrderedJson json = parseJsonOrDiscarded(payload);
    // Valid JSON that is an array, a number or null is turned away too, so callers can look up
    // keys without checking the type.
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

bool textEquals(const OrderedJson& object, const char* key, std::string_view expected) {
    const auto it = object.find(key);
    // The type is tested before get_ref, which throws on a mismatch. A missing key, a null or a
    // number is simply not equal.
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

bool OutboxDao::isNeverDrop(std::string_view entityType) {
    return std::find(kNeverDropTypes.begin(), kNeverDropTypes.end(), entityType) !=
           kNeverDropTypes.end();
}

// Searches the same list that escalatedNeverDrop turns into its SQL filter, so the two cannot
// disagree.
bool OutboxDao::isEscalatedWhenStuck(std::string_view entityType) {
    return std::find(kEscalatedTypes.begin(), kEscalatedTypes.end(), entityType) !=
           kEscalatedTypes.end();
}

std::chrono::seconds OutboxDao::backoffAfter(std::int64_t attempts) {
    // Bounding n keeps the shift small for a huge count and treats a negative one as 0. Three
    // failures give 5 * 8 = 40 s, five give 160 s, and six give 320 s, cut to 300 s.
    const std::int64_t n = std::clamp<std::int64_t>(attempts, 0, 6);
    return std::chrono::seconds(std::clamp<std::int64_t>(5 * (std::int64_t{1} << n), 5, 300));
}

std::int64_t OutboxDao::enqueue(Db& db, std::string_view entityType, std::string_view entityId,
                                std::string_view operation, std::string_view payload,
                                const OutboxEnqueueOptions& options) const {
    // Checked before the insert, so a refused call writes nothing. An empty string still counts as
    // given.
    if (options.dependencyType.has_value() != options.dependencyId.has_value()) {
        throw std::invalid_argument("An outbox dependency needs both its type and its id (entry " +
                                    outbox::entityKey(entityType, entityId) + ")");
    }
    // No transaction is opened here: the entry and the change it reports stand or fall together
    // only when the caller runs both in one.
    return OutboxEntriesTable::insert(
        db, OutboxEntriesCompanion::insert({
                .entityType = entityType,
                .entityId = entityId,
                .operation = operation,
                .payload = payload,
                .idempotencyKey = outbox::idempotencyKeyForEnqueue(options.idempotencyKey),
                .createdAt = clock_->now(),
                .dependencyType = options.dependencyType,
                .dependencyId = options.dependencyId,
            }));
}

// A delayed entry does not hold up those behind it: one created at 10:00 and put off until 10:05
// is passed over at 10:02, and one created at 10:01 is returned. A delay that ends exactly now is
// due. INDEXED BY is a demand, not a hint: SQLite refuses the statement if that index is gone.
std::vector<OutboxEntryRow> OutboxDao::pending(Db& db, int limit) const {
    // Taken in queue order straight from the creation time's index, stopping at the limit. The
    // planner's own choice (every live entry, payloads included, sorted for the first few) read
    // the whole backlog at every drain pass.
    return OutboxEntriesTable::select(db,
                                      "INDEXED BY idx_outbox_created WHERE " KELMOR_LIVE
                                      " AND (next_attempt_at IS NULL OR "
                                      "next_attempt_at <= ?)" KELMOR_QUEUE_ORDER " LIMIT ?",
                                      clock_->now(), limit);
}

std::vector<OutboxEntryRow> OutboxDao::deadLettered(Db& db, int limit) const {
    // Entries given up in the same instant come out in the order they were enqueued.
    return OutboxEntriesTable::select(
        db, "WHERE " KELMOR_DEAD " ORDER BY dead_lettered_at ASC, id ASC LIMIT ?", limit);
}

// Both counts sit in one statement and so see the same state of the table: 50 rows, 3 of them
// dead, give 47.
std::int64_t OutboxDao::count(Db& db) const {
    // Every drain pass counts, also one kicked by each local write. Counting the live entries
    // one by one takes milliseconds on a backlog of tens of thousands; the whole table's count
    // reads only the page headers of its smallest index, and the dead letters are few and
    // have an index of their own.
    return single(db.query("SELECT (SELECT COUNT(*) FROM outbox_entries) - "
                           "(SELECT COUNT(*) FROM outbox_entries WHERE " KELMOR_DEAD ")"));
}

std::int64_t OutboxDao::deadLetterCount(Db& db) const {
    return single(db.query("SELECT COUNT(id) FROM outbox_entries WHERE " KELMOR_DEAD));
}

std::vector<OutboxEntryRow> OutboxDao::escalatedNeverDrop(Db& db) const {
    static const std::string types =
        idListJson(std::vector<std::string>(kEscalatedTypes.begin(), kEscalatedTypes.end()));
    // The type list is bound first because its placeholder comes first in the clause, before the
    // attempts and the time.
    static const std::string clause = "WHERE entity_type" + std::string(kInIdList) +
                                      " AND " KELMOR_LIVE
                                      " AND (attempts >= ? OR created_at < ?)" KELMOR_QUEUE_ORDER;
    // At 12:00:00 the limit is 11:45:00: an entry created before that is listed even with no
    // failures, one created exactly then only if it has 10. Revival keeps created_at, so an old
    // entry can be listed again as soon as it is revived.
    const DateTime startedBefore = clock_->now().addSeconds(-kEscalationAge.count());
    return OutboxEntriesTable::select(db, clause, types, kEscalationAttempts, startedBefore);
}

bool OutboxDao::hasEntryFor(Db& db, std::string_view entityType, std::string_view entityId) const {
    return db
        .query("SELECT 1 FROM outbox_entries WHERE entity_type = ? AND entity_id = ? LIMIT 1",
               entityType, entityId)
        .step();
}

bool OutboxDao::hasLiveEntryFor(Db& db, std::string_view entityType,
                                std::string_view entityId) const {
    return db
        .query(
            "SELECT 1 FROM outbox_entries WHERE entity_type = ? AND entity_id = ? AND " KELMOR_LIVE
            " LIMIT 1",
            entityType, entityId)
        .step();
}

// The CASE has no ELSE, so a payload that is not JSON gives NULL, as does one without the key.
// NULL equals nothing, and such rows never match.
bool OutboxDao::hasLiveMoneyOfSession(Db& db, std::string_view sessionId) const {
    // A payload that is not JSON names no session (json_extract would fail on it).
    return db
        .query("SELECT 1 FROM outbox_entries WHERE " KELMOR_LIVE " AND entity_type IN "
               "(?1, ?2, ?3, ?4) AND CASE WHEN json_valid(payload) THEN "
               "json_extract(payload, '$.cashierSessionId') END = ?5 LIMIT 1",
               outbox::kOrder, outbox::kPayment, outbox::kCashMovement, outbox::kOrderReturn,
               sessionId)
        .step();
}

std::set<std::string> OutboxDao::liveEntityKeys(Db& db) const {
    return keysOf(
        db.query("SELECT DISTINCT entity_type, entity_id FROM outbox_entries WHERE " KELMOR_LIVE));
}

// A key with both a live and a dead entry is in this set and in that of liveEntityKeys.
std::set<std::string> OutboxDao::deadEntityKeys(Db& db) const {
    return keysOf(
        db.query("SELECT DISTINCT entity_type, entity_id FROM outbox_entries WHERE " KELMOR_DEAD));
}

// Looks only at the state of the child. The parent named may itself be live, dead or already
// removed.
std::set<std::string> OutboxDao::deadDependencyKeys(Db& db) const {
    return keysOf(db.query("SELECT DISTINCT dependency_type, dependency_id FROM outbox_entries "
                           "WHERE " KELMOR_DEAD " AND dependency_type IS NOT NULL AND "
                           "dependency_id IS NOT NULL"));
}

void OutboxDao::recordFailure(Db& db, std::int64_t id, std::string_view error) const {
    // Read before the transaction starts, so time spent waiting for the database does not lengthen
    // the delay.
    const DateTime now = clock_->now();
    // The count and the delay derived from it are written as one unit, so no entry is left with a
    // new count and an old delay.
    db.transaction([&](Db& c) {
        // No row changed means the id is unknown, and there is nothing to schedule.
        if (c.execute("UPDATE outbox_entries SET attempts = attempts + 1, last_error = ? "
                      "WHERE id = ?",
                      error, id) == 0) {
            return;
        }
        // Read back after the increment, so the failure just counted is included: an entry that
        // had 2 now has 3 and waits 40 s.
        const std::int64_t attempts =
            single(c.query("SELECT attempts FROM outbox_entries WHERE id = ?", id));
        c.execute("UPDATE outbox_entries SET next_attempt_at = ? WHERE id = ?",
                  now.addSeconds(backoffAfter(attempts).count()), id);
    });
}

// Replaces whatever delay the entry had, even a longer one. The backoff is not advanced, since
// attempts stays as it is.
void OutboxDao::defer(Db& db, std::int64_t id, std::chrono::seconds delay) const {
    db.execute("UPDATE outbox_entries SET next_attempt_at = ? WHERE id = ?",
               clock_->now().addSeconds(delay.count()), id);
}

// Marks this one row; entries that depend on it are left for the caller to mark. Doing it again to
// a dead entry replaces its time and reason, and so its place in deadLettered.
void OutboxDao::markDeadLetter(Db& db, std::int64_t id, std::string_view reason) const {
    db.execute("UPDATE outbox_entries SET dead_lettered_at = ?, dead_letter_reason = ?, "
               "next_attempt_at = NULL WHERE id = ?",
               clock_->now(), reason, id);
}

void OutboxDao::remove(Db& db, std::int64_t id) const {
    db.execute("DELETE FROM outbox_entries WHERE id = ?", id);
}

void OutboxDao::rewritePayload(Db& db, std::int64_t id, std::string_view payload) const {
    db.execute("UPDATE outbox_entries SET payload = ? WHERE id = ?", payload, id);
}

int OutboxDao::resurrectRetryableDeadLetters(Db& db) const {
    // Reaches whole chains without walking them: a child or grandchild given up for its parent
    // carries a "parent ..." reason of its own and matches by itself.
    return db.execute(KELMOR_REVIVE KELMOR_RETRYABLE, maxAttemptsPattern(), parentPattern());
}

int OutboxDao::resurrectDeadLettersOfType(Db& db, std::string_view entityType) const {
    return db.execute(KELMOR_REVIVE "entity_type = ?", entityType);
}

int OutboxDao::resurrectDeadChain(Db& db, std::string_view entityType, std::string_view entityId,
                                  bool includePoison) const {
    // One level: the key's own dead entries and those naming the key as their parent.
    if (includePoison) {
        // For order|o1 this revives its own dead entries and a dead payment naming it as parent,
        // but not an entry that depends on that payment. The numbered parameters let one pair of
        // values serve both conditions.
        return db.execute(KELMOR_REVIVE "((entity_type = ?1 AND entity_id = ?2) OR "
                                        "(dependency_type = ?1 AND dependency_id = ?2))",
                          entityType, entityId);
    }
    // The reason patterns hold ?1 and ?2, so the key moves to ?3 and ?4 and is bound last.
    return db.execute(KELMOR_REVIVE KELMOR_RETRYABLE " AND ((entity_type = ?3 AND entity_id = ?4) "
                                                     "OR (dependency_type = ?3 AND "
                                                     "dependency_id = ?4))",
                      maxAttemptsPattern(), parentPattern(), entityType, entityId);
}

// The condition macro is used twice: with "m." it tests the parent inside the subquery, with an
// empty alias the updated row itself. Both uses bind the same five values in the same order.
int OutboxDao::resurrectDeadMoneyOfSession(Db& db, std::string_view sessionId) const {
// A payload that is not JSON names no session (json_extract would fail on it).
#define KELMOR_MONEY_OF_SESSION(alias)                                                             \
    alias "entity_type IN (?1, ?2, ?3, ?4) AND CASE WHEN json_valid(" alias "payload) THEN "       \
          "json_extract(" alias "payload, '$.cashierSessionId') END = ?5"
    // The dependents first: once their parents are revived they would no longer be found.
    const int children = db.execute(
        KELMOR_REVIVE
        "EXISTS (SELECT 1 FROM outbox_entries m WHERE m." KELMOR_DEAD
        " AND " KELMOR_MONEY_OF_SESSION("m.") " AND m.entity_type = "
                                              "outbox_entries.dependency_type AND m.entity_id = "
                                              "outbox_entries.dependency_id)",
        outbox::kOrder, outbox::kPayment, outbox::kCashMovement, outbox::kOrderReturn, sessionId);
    // Rows revived by the first update are no longer dead and are not counted twice: a dead
    // payment under a dead order of the session counts as a child, the order as a root, 2 in all.
    const int roots =
        db.execute(KELMOR_REVIVE KELMOR_MONEY_OF_SESSION(""), outbox::kOrder, outbox::kPayment,
                   outbox::kCashMovement, outbox::kOrderReturn, sessionId);
#undef KELMOR_MONEY_OF_SESSION
    return children + roots;
}

// Attempts stay, so the backoff goes on where it was: an entry with 4 failures is due now, and a
// fifth makes it wait 160 s. Delays set by defer are cleared as well.
int OutboxDao::clearBackoffDelays(Db& db) const {
    // Runs after every local write. Left to itself the planner walks every live entry through
    // idx_outbox_keys (and reads each one's row for its delay); the delay's own index holds only
    // the entries that have one, so a backlog without delays costs nothing.
    return db.execute("UPDATE outbox_entries INDEXED BY idx_outbox_next_attempt SET "
                      "next_attempt_at = NULL WHERE " KELMOR_LIVE
                      " AND next_attempt_at IS NOT NULL");
}

// The last condition leaves out rows with nothing to reset, so the result counts real changes.
// After this the next failure waits 10 s again.
int OutboxDao::resetAllBackoffs(Db& db) const {
    return db.execute(
        "UPDATE outbox_entries SET next_attempt_at = NULL, attempts = 0 WHERE " KELMOR_LIVE
        " AND (next_attempt_at IS NOT NULL OR attempts > 0)");
}

int OutboxDao::rekeySession(Db& db, std::string_view oldSessionId,
                            std::string_view newSessionId) const {
    // One transaction for all rows, so the entries are not left divided between the old session
    // and the new.
    return db.transaction([&](Db& c) {
        int rewritten = 0;
        for (const OutboxEntryRow& entry : OutboxEntriesTable::select(c, "WHERE " KELMOR_LIVE)) {
            // The superseded session's own opening: the adoption deletes it.
            if (entry.entityType == outbox::kSessionOpen && entry.entityId == oldSessionId) {
                continue;
            }
            std::optional<OrderedJson> payload = payloadObject(entry.payload);
            if (!payload) continue;
            const bool payloadMatches = textEquals(*payload, "cashierSessionId", oldSessionId);
            // Judged apart from the payload, as either can match alone: a payment may name the
            // session in its payload while its parent is an order. An entry without a parent
            // compares unequal.
            const bool parentMatches =
                entry.dependencyType == outbox::kSessionOpen && entry.dependencyId == oldSessionId;
            if (!payloadMatches && !parentMatches) continue;
            if (payloadMatches) (*payload)["cashierSessionId"] = std::string(newSessionId);
            OutboxEntriesCompanion values;
            // Written back even when only the parent matched; the text is then encoded anew with
            // the same content.
            values.payload = encodeJson(*payload);
            // Set only on a match, so an entry whose parent is an order keeps that parent.
            if (parentMatches) values.dependencyId = newSessionId;
            OutboxEntriesTable::updateByKey(c, values, entry.id);
            ++rewritten;
        }
        return rewritten;
    });
}

std::optional<std::string>
OutboxDao::liveSessionCloseSessionIdForDevice(Db& db, std::string_view deviceId) const {
    // Queue order reversed, so the first match is the newest and ends the search. The device is
    // compared in code rather than in SQL, which lets a payload that is not a JSON object be
    // passed over.
    Statement st = db.query("SELECT entity_id, payload FROM outbox_entries WHERE entity_type = ? "
                            "AND " KELMOR_LIVE " ORDER BY created_at DESC, id DESC",
                            outbox::kSessionClose);
    while (st.step()) {
        const std::optional<OrderedJson> shift = payloadObject(st.textViewAt(1));
        if (shift && textEquals(*shift, "deviceId", deviceId)) return st.textAt(0);
    }
    return std::nullopt;
}

}  // namespace kelmor::db

namespace kelmor::db::outbox {

namespace {
std::string concat(std::string_view a, std::string_view b) {
    std::string text;
    text.reserve(a.size() + b.size());
    text.append(a).append(b);
    return text;
}
}  // namespace

std::string entityKey(std::string_view entityType, std::string_view entityId) {
    // None of the entity types declared in the header contains a bar, so the first bar ends the
    // type even when the id has one, and different pairs give different keys.
    return concat(entityType, "|").append(entityId);
}

// Revival matches only the prefix, so the wording after it is free. A % in the last error does no
// harm, since this is the text searched and not the pattern.
std::string maxAttemptsReason(std::int64_t attemptLimit, std::string_view lastError) {
    return concat(kMaxAttemptsReasonPrefix, " (")
        .append(std::to_string(attemptLimit))
        .append(") exceeded: ")
        .append(lastError);
}

std::string poisonReason(int httpStatus, std::string_view detail) {
    // The prefix already holds the opening parenthesis, closed here after the status. It begins
    // like neither retryable prefix, so a general revival passes these entries over.
    return concat(kPoisonReasonPrefix, std::to_string(httpStatus)).append("): ").append(detail);
}

std::string parentDeadLetteredReason(std::string_view parentType, std::string_view parentId) {
    return concat(kParentReasonPrefix, entityKey(parentType, parentId)).append(" dead-lettered");
}

std::string sessionOpenRecoveryKey(std::string_view sessionId) {
    // Made from the id alone, with no random part, so recovering the same session twice repeats
    // the key instead of looking like a new change.
    return concat("session-open-recovery-", sessionId);
}

std::string reconcileOrderKey(std::string_view orderId) {
    // The kind is part of the text so that an order and a payment with equal ids get different
    // keys.
    return concat("reconcile-order-", orderId);
}

std::string reconcilePaymentKey(std::string_view paymentId) {
    return concat("reconcile-payment-", paymentId);
}

std::string idempotencyKeyForEnqueue(const std::optional<std::string>& given) {
    // An empty string is blank as well, because all_of holds for an empty range. The character is
    // taken as unsigned because isspace is undefined for negative values.
    const bool blank = !given || std::all_of(given->begin(), given->end(),
                                             [](unsigned char c) { return std::isspace(c) != 0; });
    // Returned as given, with any spaces around it kept.
    if (!blank) return *given;
    return newUuid();
}

}  // namespace kelmor::db::outbox
