// A cloud staff member as the branch's user record, with the PIN data sign-ins are checked
// against (never a plain PIN).
#pragma once

#include "api_client/src/models/employee_dto.h"
#include "core/models/user.h"

#include <string>

namespace kelmor {

class EmployeeMapper {
public:
    // Active only when the cloud says active and its status is "ACTIVE" in any letter case.
    static User fromDto(const EmployeeDto& dto, const std::string& deviceId, const DateTime& now);
};

}  // namespace kelmor
