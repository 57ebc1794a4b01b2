// The error of acquiring an order lock that another device holds with a lease still running.
// The lock route answers it with 423; the stale-draft sweeper logs its text and passes over the
// draft. Light on purpose: services and routes include it without the data-access classes.
#pragma once

#include "core/utils/date_time.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace kelmor::db {

class LockConflict : public std::runtime_error {
public:
    // what(): "LockConflict(order=A1, heldBy=D2, expires=2024-05-01 14:03:27.000)", the
    // expiry in local time with milliseconds.
    LockConflict(std::string order, std::string heldBy, std::optional<std::string> employee,
                 DateTime expires);

    const std::string& order() const { return order_; }
    const std::string& heldBy() const { return heldBy_; }
    const std::optional<std::string>& employee() const { return employee_; }
    const DateTime& expires() const { return expires_; }

private:
    std::string order_;
    std::string heldBy_;
    std::optional<std::string> employee_;
    DateTime expires_;
};

}  // namespace kelmor::db
