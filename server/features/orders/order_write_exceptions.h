// The refusals of the order write path that are not HTTP answers of their own, and the answer
// each becomes on the orders routes (every route that maps one uses these, so the wording
// stays in one place).
#pragma once

#include "core/utils/date_time.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelmor {

class ApiException;

// The items of a create or an item patch ask for more of a stock-tracked product than its
// stock on hand.
class StockExceededException : public std::runtime_error {
public:
    // what(): "StockExceededException(productId=P1, requested=3.0, available=2.5)".
    StockExceededException(std::string productId, double requested, double available);

    const std::string& productId() const { return productId_; }
    double requested() const { return requested_; }
    double available() const { return available_; }

    // 409 "Insufficient stock for product P1: requested 3.0, available 2.5", code
    // "stock_exceeded" with productId and available.
    ApiException toApiException() const;

private:
    std::string productId_;
    double requested_;
    double available_;
};

// An item patch found no live edit lock on the order.
class OrderLockRequired : public std::exception {
public:
    const char* what() const noexcept override { return "OrderLockRequired"; }

    // 423 "Order <id> requires an active lock for items edit".
    static ApiException toApiException(std::string_view orderId);
};

// A live edit lock on the order belongs to another device.
class OrderLockHeldByOther : public std::exception {
public:
    OrderLockHeldByOther(std::string deviceId, std::optional<std::string> employeeId,
                         DateTime expiresAt);

    const char* what() const noexcept override { return "OrderLockHeldByOther"; }
    const std::string& deviceId() const { return deviceId_; }
    const std::optional<std::string>& employeeId() const { return employeeId_; }
    const DateTime& expiresAt() const { return expiresAt_; }

    // 423 "Order <id> is locked by another device" with heldBy, heldByEmployeeId,
    // heldByEmployeeName (the caller looks the name up) and expiresAt.
    ApiException toApiException(std::string_view orderId,
                                const std::optional<std::string>& employeeName) const;

private:
    std::string deviceId_;
    std::optional<std::string> employeeId_;
    DateTime expiresAt_;
};

// A guest-count or label change of a completed or cancelled order.
class OrderTerminalStateException : public std::exception {
public:
    const char* what() const noexcept override { return "OrderTerminalStateException"; }

    // 409 "Order <id> is in a terminal state", code "order_terminal".
    static ApiException toApiException(std::string_view orderId);
};

}  // namespace kelmor
