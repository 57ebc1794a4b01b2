// Whether the returns of an order together cover every one of its lines, after which the
// order moves to its full-refund state.
#pragma once

#include "core/models/order_item.h"
#include "core/utils/json_fwd.h"

#include <vector>

namespace kelmor {

// `returnLines` are the stored lines of all the order's returns, oldest return first, each an
// object with "orderItemId", "quantity" and, for weighed lines, "weight". A weighed line
// (weight > 0) is covered by a return line for it without a weight, or by return weights that
// add up to its weight; any other line by returned quantities that add up to its quantity
// (both within 0.000001). An order without lines is never fully returned. Return lines
// without an order line id, and values of the wrong JSON type, count for nothing.
bool orderFullyReturned(const std::vector<OrderItem>& items,
                        const std::vector<OrderedJson>& returnLines);

}  // namespace kelmor
