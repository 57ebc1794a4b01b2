// The refusals of the order write path that the kinds of server/core/refusals.h do not cover:
// each carries what its answer names (server/rest/refusal_answers.cpp words them).
#pragma once

#include "core/utils/date_time.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelmor {

namespace db {
class Db;
}

// The items of a create or an item patch ask for more of a stock-tracked product than its
// stock on hand.
class StockExceededException : public std::runtime_error {
public:
    // what(): "StockExceededException(productId=P1, requested=3.0, available=2.5)".
    StockExceededException(std::string productId, double requested, double available);

    const std::string& productId() const { return productId_; }
    double requested() const { return requested_; }
    double available() const { return available_; }

private:
    std::string productId_;
    double requested_;
    double available_;
};

// An item patch found no live edit lock on the order.
class OrderLockRequired : public std::exception {
public:
    explicit OrderLockRequired(std::string orderId) : orderId_(std::move(orderId)) {}

    const char* what() const noexcept override { return "OrderLockRequired"; }
    const std::string& orderId() const { return orderId_; }

private:
    std::string orderId_;
};

// A live edit lock on the order belongs to another device.
class OrderLockHeldByOther : public std::exception {
public:
    OrderLockHeldByOther(std::string orderId, std::string deviceId,
                         std::optional<std::string> employeeId,
                         std::optional<std::string> employeeName, DateTime expiresAt);

    const char* what() const noexcept override { return "OrderLockHeldByOther"; }
    const std::string& orderId() const { return orderId_; }
    const std::string& deviceId() const { return deviceId_; }
    const std::optional<std::string>& employeeId() const { return employeeId_; }
    // The holder's name as the staff list had it when the lock refused; none without one.
    const std::optional<std::string>& employeeName() const { return employeeName_; }
    const DateTime& expiresAt() const { return expiresAt_; }

private:
    std::string orderId_;
    std::string deviceId_;
    std::optional<std::string> employeeId_;
    std::optional<std::string> employeeName_;
    DateTime expiresAt_;
};

// A guest-count or label change of a completed or cancelled order.
class OrderTerminalStateException : public std::exception {
public:
    explicit OrderTerminalStateException(std::string orderId) : orderId_(std::move(orderId)) {}

    const char* what() const noexcept override { return "OrderTerminalStateException"; }
    const std::string& orderId() const { return orderId_; }

private:
    std::string orderId_;
};

// The name of the staff member holding a lock, for its refusal: none without an id or when
// nobody has that id. On the database worker, inside the refused write.
std::optional<std::string> lockHolderName(db::Db& connection,
                                          const std::optional<std::string>& employeeId);

}  // namespace kelmor
