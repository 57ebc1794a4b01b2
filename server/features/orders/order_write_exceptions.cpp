#include "server/features/orders/order_write_exceptions.h"

#include "core/utils/json_text.h"
#include "server/core/api_exception.h"
#include "server/features/orders/optional_text.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

std::string orderText(std::string_view orderId) {
    return "Order " + std::string(orderId);
}

}  // namespace

StockExceededException::StockExceededException(std::string productId, double requested,
                                               double available)
    : std::runtime_error("StockExceededException(productId=" + productId + ", requested=" +
                         formatAmount(requested) + ", available=" + formatAmount(available) + ")"),
      productId_(std::move(productId)), requested_(requested), available_(available) {}

ApiException StockExceededException::toApiException() const {
    OrderedJson extensions = {
        {"code", "stock_exceeded"}, {"productId", productId_}, {"available", available_}};
    return ApiException::conflict("Insufficient stock for product " + productId_ + ": requested " +
                                      formatAmount(requested_) + ", available " +
                                      formatAmount(available_),
                                  extensions);
}

ApiException OrderLockRequired::toApiException(std::string_view orderId) {
    return ApiException::locked(orderText(orderId) + " requires an active lock for items edit");
}

OrderLockHeldByOther::OrderLockHeldByOther(std::string deviceId,
                                           std::optional<std::string> employeeId,
                                           DateTime expiresAt)
    : deviceId_(std::move(deviceId)), employeeId_(std::move(employeeId)), expiresAt_(expiresAt) {}

ApiException
OrderLockHeldByOther::toApiException(std::string_view orderId,
                                     const std::optional<std::string>& employeeName) const {
    OrderedJson extensions = {{"heldBy", deviceId_},
                              {"heldByEmployeeId", orders::textOrNull(employeeId_)},
                              {"heldByEmployeeName", orders::textOrNull(employeeName)},
                              {"expiresAt", expiresAt_.toIsoString()}};
    return ApiException::locked(orderText(orderId) + " is locked by another device", extensions);
}

ApiException OrderTerminalStateException::toApiException(std::string_view orderId) {
    return ApiException::conflict(orderText(orderId) + " is in a terminal state",
                                  OrderedJson{{"code", "order_terminal"}});
}

}  // namespace kelmor
