/*
 * Copies a cash movement field by field into the request that creates it in the cloud, keeping the
 * branch's id; no value is checked or calculated.
 */
#include "sync_engine/src/mappers/cash_movement_write_mapper.h"

namespace kelmor {

CreateCashMovementRequest CashMovementWriteMapper::toCreateRequest(const CashMovement& movement) {
    return CreateCashMovementRequest{
        .id = movement.id,
        .cashierSessionId = movement.cashierSessionId,
        .movementTypeId = movement.movementTypeId,
        .amount = movement.amount,
        .note = movement.note,
        .occurredAt = movement.occurredAt,
        .performedBy = movement.performedBy,
    };
}

}  // namespace kelmor
