// The kinds of cash movement: a catalogue pulled from the cloud into cash_movement_types and
// replaced as a whole; a kind the cloud stops listing is deactivated, never deleted. The
// operations return rows; cashMovementTypeRowToModel makes the record. Stateless: methods run
// on the database worker with the connection the closure received.
#pragma once

#include "core/models/cash_movement_type.h"
#include "core/utils/date_time.h"
#include "local_db/src/tables/cash_movement_types_table.h"

#include <optional>
#include <string_view>
#include <vector>

namespace kelmor::db {

// The record from the columns; the operation word in any letter case, anything unreadable as a
// withdrawal. updated_at is not carried.
CashMovementType cashMovementTypeRowToModel(const CashMovementTypeRow& row);

class CashMovementTypesDao {
public:
    // Active or not.
    std::optional<CashMovementTypeRow> findById(Db& db, std::string_view id) const;
    // By sort_order, then name, then id.
    std::vector<CashMovementTypeRow> listActive(Db& db) const;

    // In one transaction: writes every listed type (insert, or update of the same id) with
    // updated_at = at, then deactivates every type the list does not name, stamping it with at
    // as well. Returns the list's length. An empty list changes nothing and returns 0.
    int replaceAll(Db& db, const std::vector<CashMovementType>& types, const DateTime& at) const;
};

}  // namespace kelmor::db
