#include "server/features/orders/order_write_exceptions.h"

#include "server/rest/api_exception.h"

#include <stdexcept>

namespace kelmor {

StockExceededException::StockExceededException(std::string productId, double requested,
                                               double available)
    : std::runtime_error("StockExceededException"), productId_(std::move(productId)),
      requested_(requested), available_(available) {}

ApiException StockExceededException::toApiException() const {
    throw std::logic_error("todo");
}

ApiException OrderLockRequired::toApiException(std::string_view) {
    throw std::logic_error("todo");
}

OrderLockHeldByOther::OrderLockHeldByOther(std::string deviceId,
                                           std::optional<std::string> employeeId,
                                           DateTime expiresAt)
    : deviceId_(std::move(deviceId)), employeeId_(std::move(employeeId)), expiresAt_(expiresAt) {}

ApiException OrderLockHeldByOther::toApiException(std::string_view,
                                                  const std::optional<std::string>&) const {
    throw std::logic_error("todo");
}

ApiException OrderTerminalStateException::toApiException(std::string_view) {
    throw std::logic_error("todo");
}

}  // namespace kelmor
