// One order line as the cloud takes it inside an order's create or items body. It carries no
// line id: the cloud numbers the lines of an order itself.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct CreateOrderItemRequest {
    std::string productId;
    std::string productName;  // at the time of sale
    std::int64_t quantity = 0;
    double unitPrice = 0.0;  // modifiers included; a weighed line's total
    std::optional<std::string> notes;
    std::optional<std::string> variantId;
    std::vector<std::string> selectedModifierIds;
    bool takeaway = false;
    std::optional<std::int64_t> guestNo;
    std::optional<double> weight;
    bool weighPending = false;
    std::optional<std::string> comboId;
    std::optional<std::string> comboInstanceId;
    std::optional<std::string> comboName;
    std::optional<std::string> comboSlotId;
    std::optional<double> listPrice;

    // Keys in the order above; absent optional values are left out, "selectedModifierIds" is
    // always written (an empty array when none). EncodingError for a NaN or infinite real.
    OrderedJson toJson() const;
};

}  // namespace kelmor
