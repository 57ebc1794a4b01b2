/*
 * Turns a stored shift into the bodies the cloud takes when a session opens and when it closes;
 * both methods are stateless field copies, and the closing one refuses before it builds anything.
 */
#include "sync_engine/src/mappers/session_write_mapper.h"

#include "sync_engine/src/mappers/mapper_refusal.h"

namespace kelmor {

OpenSessionRequest SessionWriteMapper::toOpenRequest(const Shift& shift) {
    return OpenSessionRequest{
        .id = shift.id,
        .employeeId = shift.userId,
        .openingCash = shift.beginningCash,
        .deviceId = shift.deviceId,
        .openedAt = shift.startTime,
        .accountingDate = shift.accountingDate,
        .shiftNumber = shift.shiftNumber,
    };
}

CloseSessionRequest SessionWriteMapper::toCloseRequest(const Shift& shift) {
    // The dereference in the return below relies on this check, which tests presence, so a counted
    // 0.0 passes.
    if (!shift.actualCash) {
        throw MapperRefusal("Shift " + shift.id +
                            " closing without actualCash \u2014 cloud talab qiladi");
    }
    return CloseSessionRequest{
        .actualCash = *shift.actualCash,
        .notes = shift.closeNote,
        .leftInDrawer = shift.leftInDrawer,
        .closedAt = shift.endTime,
    };
}

}  // namespace kelmor
