/*
 * Stops a money write by exception unless the named employee passes three checks in turn, each
 * resting on the one before: an id, an active record, the permission.
 */
#include "server/features/staff/authorizing_employee.h"

#include "core/models/user.h"
#include "local_db/src/dao/users_dao.h"
#include "server/core/refusals.h"
#include "server/features/orders/order_write_ownership.h"

namespace kelmor {

void requireAuthorizingEmployee(db::Db& connection, const std::optional<std::string>& employeeId,
                                std::string_view permission) {
    if (!employeeId || employeeId->empty()) throw NotPermitted("Authorizing employee is required");
    // Read over the caller's connection, so the check belongs to the transaction of the write it
    // guards.
    const std::optional<User> employee = db::UsersDao{}.findActiveById(connection, *employeeId);
    if (!employee) throw NotPermitted("Authorizing employee not found: " + *employeeId);
    if (!holdsPermission(*employee, permission))
        throw NotPermitted("Missing permission: " + std::string(permission));
}

}  // namespace kelmor
