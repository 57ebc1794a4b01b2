// The employee who authorizes a money write (a sale on credit, a cash movement): named in the
// request, active, and holding the write's permission.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

namespace db {
class Db;
}

// Returns when the employee may authorize; otherwise throws NotPermitted "Authorizing
// employee is required" (none or blank), "Authorizing employee not found: <id>" (unknown, or
// deactivated: a deactivated employee grants nothing) or "Missing permission: <permission>".
// Runs on the database worker, inside the caller's transaction.
void requireAuthorizingEmployee(db::Db& connection, const std::optional<std::string>& employeeId,
                                std::string_view permission);

}  // namespace kelmor
