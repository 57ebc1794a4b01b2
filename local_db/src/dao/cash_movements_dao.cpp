/*
 * Stores a movement once and answers a repeated request with the row already there, looked up
 * first by id and then by idempotency key. Unpushed rows are read in batches and leave that list
 * through markSynced. A change of session has to touch two places, the column and the copy of the
 * record in raw_json, so setSessionForMovements rebuilds the JSON from the row and writes both
 * together.
 */
#include "local_db/src/dao/cash_movements_dao.h"

#include "core/utils/json_parse.h"
#include "core/utils/json_values.h"
#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/dao/required_values.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/sqlite/db.h"

#include <utility>

namespace kelmor::db {

namespace {

// The movementTypeName of a stored JSON text, when it holds one. A text that does not read
// keeps nothing: the name is only for display.
std::optional<std::string> storedTypeName(std::string_view rawJson) {
    // A text that fails to parse yields a value that is not an object, so the test below covers it
    // as well as valid JSON of another kind.
    const OrderedJson json = parseJsonOrDiscarded(rawJson);
    if (!json.is_object()) return std::nullopt;
    const OrderedJson* name = json::find(json, "movementTypeName");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

}  // namespace

CashMovement cashMovementRowToModel(const CashMovementRow& row) {
    return CashMovement{
        .id = row.id,
        .cashierSessionId = row.cashierSessionId,
        .movementTypeId = row.movementTypeId,
        .operation = parseCashMovementOperation(row.operation),
        .amount = row.amount,
        .note = row.note,
        .performedBy = row.performedBy,
        .occurredAt = row.occurredAt,
        .createdAt = row.createdAt,
    };
}

std::optional<CashMovementRow> CashMovementsDao::findById(Db& db, std::string_view id) const {
    return CashMovementsTable::findByKey(db, id);
}

std::optional<CashMovementRow> CashMovementsDao::findByIdempotencyKey(Db& db,
                                                                      std::string_view key) const {
    // The deleted flag is not tested, so a deleted movement still answers for its key and is not
    // recorded a second time.
    return CashMovementsTable::selectOne(db, "WHERE idempotency_key = ?", key);
}

CashMovementRow CashMovementsDao::insertIfAbsent(Db& db,
                                                 const CashMovementsCompanion& movement) const {
    // Has to run before the two value() calls below, which rely on both members being present.
    requireValues<CashMovementsCompanion>("id", movement.id, "idempotencyKey",
                                          movement.idempotencyKey);
    const std::string& id = movement.id.value();
    const std::string& key = movement.idempotencyKey.value();
    return db.transaction([&](Db& c) {
        if (std::optional<CashMovementRow> stored = findById(c, id)) return std::move(*stored);
        if (std::optional<CashMovementRow> stored = findByIdempotencyKey(c, key))
            return std::move(*stored);
        // A conflict makes this insert do nothing instead of failing, so the reads that follow
        // decide which row is the answer.
        CashMovementsTable::insertOrIgnore(c, movement);
        if (std::optional<CashMovementRow> stored = findById(c, id)) return std::move(*stored);
        // Ignored because another row took the key in between: that row answers.
        std::optional<CashMovementRow> byKey = findByIdempotencyKey(c, key);
        // Reached when neither the id nor the key has a row, so there is nothing to return; the
        // exception leaves the transaction.
        if (!byKey) throw StateError("Cash movement " + id + " was not stored");
        return std::move(*byKey);
    });
}

std::vector<CashMovementRow> CashMovementsDao::listBySession(Db& db,
                                                             std::string_view sessionId) const {
    return CashMovementsTable::select(
        db, "WHERE cashier_session_id = ? AND deleted = 0 ORDER BY occurred_at ASC", sessionId);
}

std::vector<CashMovementRow> CashMovementsDao::listUnpushed(Db& db) const {
    // The id settles equal times, which makes the cut at the batch limit repeatable. With 700 rows
    // waiting, the first call returns the oldest 500, and once those are marked synced the next
    // returns the other 200.
    static const std::string clause = "WHERE " + std::string(kUnpushedCondition) +
                                      " ORDER BY occurred_at ASC, id ASC LIMIT " +
                                      std::to_string(kUnpushedBatch);
    return CashMovementsTable::select(db, clause);
}

void CashMovementsDao::markSynced(Db& db, std::string_view id, const DateTime& at) const {
    db::markSynced<CashMovementsTable>(db, id, at);
}

void CashMovementsDao::setSessionForMovements(Db& db, const std::vector<std::string>& ids,
                                              const std::string& sessionId) const {
    // One transaction for the whole list, so a failure halfway does not leave the movements split
    // between two sessions.
    db.transaction([&](Db& c) {
        for (const std::string& id : ids) {
            std::optional<CashMovementRow> row = findById(c, id);
            if (!row) continue;
            // Set on the row before the record is built from it; otherwise the new JSON would
            // still name the old session.
            row->cashierSessionId = sessionId;
            CashMovement movement = cashMovementRowToModel(*row);
            // The record built from the columns has no type name, so it is carried over from the
            // old JSON before that is overwritten.
            movement.movementTypeName = storedTypeName(row->rawJson);
            CashMovementsCompanion values;
            values.cashierSessionId = sessionId;
            values.rawJson = encodeRecord(movement);
            CashMovementsTable::updateByKey(c, values, id);
        }
    });
}

}  // namespace kelmor::db
