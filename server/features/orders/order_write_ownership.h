// Write ownership: an order that names a waiter is that waiter's; another employee may write
// to it only with "orders.orders.edit_others".
#pragma once

#include <QCoroTask>

#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

struct Order;
struct User;

namespace db {
class AppDatabase;
class Db;
}  // namespace db

// Whether the employee's permission list names the permission exactly.
bool holdsPermission(const User& user, std::string_view permission);

// Returns when the write is allowed; otherwise throws NotPermitted. A write that names no
// employee, an order without a waiter, the waiter itself and allowForeignOwner always pass.
// Runs on the database worker, inside the caller's closure.
void assertMayWriteToOrder(db::Db& connection, const std::optional<std::string>& employeeId,
                           const Order& order, bool allowForeignOwner = false);

// The same from the event loop: one hop to the worker.
QCoro::Task<void> assertMayWriteToOrder(db::AppDatabase& database,
                                        std::optional<std::string> employeeId, Order order,
                                        bool allowForeignOwner = false);

}  // namespace kelmor
