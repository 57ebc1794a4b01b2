/*
 * Builds the two refusals that carry more than an order id, and finds the name that a lock refusal
 * shows for the holder.
 */
#include "server/features/orders/order_write_exceptions.h"

#include "core/models/user.h"
#include "core/utils/json_text.h"
#include "local_db/src/dao/users_dao.h"
#include "server/features/orders/optional_text.h"

#include <utility>

namespace kelmor {

// The message can still read productId because the base class is initialized before the members,
// and only then is the string moved away.
StockExceededException::StockExceededException(std::string productId, double requested,
                                               double available)
    : std::runtime_error("StockExceededException(productId=" + productId + ", requested=" +
                         formatAmount(requested) + ", available=" + formatAmount(available) + ")"),
      productId_(std::move(productId)), requested_(requested), available_(available) {}

OrderLockHeldByOther::OrderLockHeldByOther(std::string orderId, std::string deviceId,
                                           std::optional<std::string> employeeId,
                                           std::optional<std::string> employeeName,
                                           DateTime expiresAt)
    : orderId_(std::move(orderId)), deviceId_(std::move(deviceId)),
      employeeId_(std::move(employeeId)), employeeName_(std::move(employeeName)),
      expiresAt_(expiresAt) {}

std::optional<std::string> lockHolderName(db::Db& connection,
                                          const std::optional<std::string>& employeeId) {
    // A lock may name no employee; the lookup is skipped then and the refusal goes out without a
    // name.
    if (!orders::hasText(employeeId)) return std::nullopt;
    std::optional<User> user = db::UsersDao{}.findById(connection, *employeeId);
    if (!user) return std::nullopt;
    // The explicit move is needed: a member of a local object is not moved by a plain return.
    return std::move(user->name);
}

}  // namespace kelmor
