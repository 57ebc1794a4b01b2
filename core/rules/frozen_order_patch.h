// The check on a change of the lines of an order whose bill has been printed (status
// paymentWaiting): such an order is frozen, and only the fired quantities may move.
#pragma once

#include "core/models/order_item.h"

#include <vector>

namespace kelmor {

// True when `incoming` holds the same lines as `current`, in any order, each current line
// matched by exactly one incoming line with its id, and the two equal apart from
// firedQuantity and firedWeight. A duplicated incoming id cannot stand in for another line.
bool frozenPatchKeepsItems(const std::vector<OrderItem>& current,
                           const std::vector<OrderItem>& incoming);

}  // namespace kelmor
