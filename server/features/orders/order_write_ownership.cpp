/*
 * Decides whether an employee may write to an order that names a waiter, and refuses by throwing.
 * The cheap tests on the order and the ids come first, so the staff table is read only when
 * someone else's order is at stake. The coroutine overload runs the same check on the database
 * worker for callers on the event loop.
 */
#include "server/features/orders/order_write_ownership.h"

#include "core/models/order.h"
#include "core/models/user.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/refusals.h"

#include <algorithm>
#include <utility>

namespace kelmor {

namespace {
constexpr std::string_view kEditOthers = "orders.orders.edit_others";
}  // namespace

// An exact match against the list: no wildcard, prefix or role is considered here.
bool holdsPermission(const User& user, std::string_view permission) {
    return std::find(user.permissions.begin(), user.permissions.end(), permission) !=
           user.permissions.end();
}

void assertMayWriteToOrder(db::Db& connection, const std::optional<std::string>& employeeId,
                           const Order& order, bool allowForeignOwner) {
    if (allowForeignOwner) return;
    if (!order.waiterId || order.waiterId->empty()) return;
    // The waiter passes by id alone, without a lookup, so the active check below concerns other
    // employees only.
    if (!employeeId || employeeId->empty() || *employeeId == *order.waiterId) return;
    // Only an active employee grants anything: a deactivated one is treated as unknown.
    const std::optional<User> employee = db::UsersDao{}.findActiveById(connection, *employeeId);
    if (!employee) throw NotPermitted("Authorizing employee not found: " + *employeeId);
    if (holdsPermission(*employee, kEditOthers)) return;
    throw NotPermitted("Missing permission: " + std::string(kEditOthers) + " (order " + order.id +
                       " belongs to " + *order.waiterId + ")");
}

QCoro::Task<void> assertMayWriteToOrder(db::AppDatabase& database,
                                        std::optional<std::string> employeeId, Order order,
                                        bool allowForeignOwner) {
    auto action = [employeeId = std::move(employeeId), order = std::move(order),
                   allowForeignOwner](db::Db& c) {
        // The db::Db argument selects the synchronous overload; a refusal thrown here reaches
        // whoever awaits the task.
        assertMayWriteToOrder(c, employeeId, order, allowForeignOwner);
    };
    auto task = database.run(std::move(action));
    co_await std::move(task);
}

}  // namespace kelmor
