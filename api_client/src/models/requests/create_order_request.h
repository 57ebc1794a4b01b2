// The body that creates an order in the cloud: the order's identity, how it is served, who and
// which cashier session made it, and its lines. Totals are not sent: the cloud prices the lines.
#pragma once

#include "api_client/src/models/requests/create_order_item_request.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct CreateOrderRequest {
    std::string id;
    std::string orderType;  // cloud wire word
    std::optional<std::string> tableId;
    std::optional<std::string> reservationId;
    std::string cashierSessionId;
    std::string employeeId;
    std::optional<std::int64_t> guestCount;
    std::optional<std::string> customerId;
    std::optional<std::string> customerName;
    std::optional<std::string> customerPhone;
    std::optional<std::string> customerAddress;
    std::optional<std::string> notes;
    std::optional<std::string> label;
    std::optional<double> discountAmount;
    std::optional<double> deliveryFee;
    std::optional<std::string> displayNumber;  // the per-day number shown to people
    DateTime createdAt;
    DateTime updatedAt;
    std::vector<CreateOrderItemRequest> items;

    // Keys in the order above whichever are left out, "items" last; times in UTC.
    OrderedJson toJson() const;
};

}  // namespace kelmor
