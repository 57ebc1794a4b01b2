// Cash put into or taken out of a cashier session's drawer outside sales, recorded once per
// idempotency key in the cash_movements table and afterwards changed only in its session and its
// synced mark. The operations return rows; cashMovementRowToModel makes the record.
// Stateless: methods run on the database worker with the connection the closure received.
#pragma once

#include "core/models/cash_movement.h"
#include "core/utils/date_time.h"
#include "local_db/src/tables/cash_movements_table.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

// The record from the columns (raw_json is not read): the operation word in any letter case,
// anything unreadable as a withdrawal; movementTypeName is left absent.
CashMovement cashMovementRowToModel(const CashMovementRow& row);

class CashMovementsDao {
public:
    std::optional<CashMovementRow> findById(Db& db, std::string_view id) const;
    std::optional<CashMovementRow> findByIdempotencyKey(Db& db, std::string_view key) const;

    // The stored row of the movement: the one with the companion's id, else the one with its
    // idempotency key, else the companion inserted now. The answer may thus be an earlier
    // request's movement. A companion without an id or a key fails with InvalidDataError and
    // writes nothing.
    CashMovementRow insertIfAbsent(Db& db, const CashMovementsCompanion& movement) const;

    // ---- live movements (deleted = 0) ----
    // Oldest first.
    std::vector<CashMovementRow> listBySession(Db& db, std::string_view sessionId) const;
    // Neither synced nor acknowledged by the cloud: oldest first (ties by id), 500 at most.
    std::vector<CashMovementRow> listUnpushed(Db& db) const;

    void markSynced(Db& db, std::string_view id, const DateTime& at) const;

    // Moves each listed movement that exists to the session, rewriting its stored JSON from the
    // columns with the new session and the type name the old JSON held; ids without a row are
    // passed over.
    void setSessionForMovements(Db& db, const std::vector<std::string>& ids,
                                const std::string& sessionId) const;
};

}  // namespace kelmor::db
