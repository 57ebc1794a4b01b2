// The kitchen state of an order's lines across an item replacement: the fired and ready
// amounts, the kitchen status and the fire stamp belong to the server, so a terminal's new list
// of lines can lower them with its quantities or weights, never raise or reset them.
#pragma once

#include "core/models/order_item.h"

#include <vector>

namespace kelmor {

// A pending-weigh line that has no weight yet: giving it one is weighing, not a change.
bool awaitsWeight(const OrderItem& item);

// The incoming lines, each with the kitchen state of the stored line of the same id (none for a
// new line): fired quantity at most the incoming quantity, ready quantity at most the fired one,
// fired weight at most the incoming weight (all of it for a line fired before it was weighed),
// the stored ordered quantity when the incoming line has none, and the stored kitchen status and
// fire stamp.
std::vector<OrderItem> mergeKitchenState(const std::vector<OrderItem>& incoming,
                                         const std::vector<OrderItem>& stored);

}  // namespace kelmor
