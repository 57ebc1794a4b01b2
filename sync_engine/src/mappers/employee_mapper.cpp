/*
 * Builds a new user record from a cloud staff member, with the device id and the time given by the
 * caller. The one `now` fills all three times, so createdAt tells when the record was mapped.
 */
#include "sync_engine/src/mappers/employee_mapper.h"

#include "core/utils/text.h"
#include "sync_engine/src/mappers/cloud_wire_words.h"

namespace kelmor {

User EmployeeMapper::fromDto(const EmployeeDto& dto, const std::string& deviceId,
                             const DateTime& now) {
    // With dto.active true, a status of "Active" gives an active user and "BLOCKED" an inactive
    // one.
    return User{
        .id = dto.id,
        .deviceId = deviceId,
        .name = dto.fullName(),
        .role = userRoleFromPosition(dto.position),
        .pin = "",
        .pinHash = dto.pinHash,
        .pinLookup = dto.pinLookup,
        .pinUpdatedAt = dto.pinUpdatedAt,
        .isActive = dto.active && asciiUpper(dto.status) == "ACTIVE",
        .permissions = dto.permissions,
        .createdAt = now,
        .updatedAt = now,
        .syncedAt = now,
    };
}

}  // namespace kelmor
