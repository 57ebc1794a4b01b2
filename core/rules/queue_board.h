// The customer queue display: which orders of one group are being prepared and which are
// ready, oldest first, and the short ticket shown for each.
#pragma once

#include "core/enums/queue_kind.h"
#include "core/models/order.h"

#include <string>
#include <vector>

namespace kelmor {

struct QueueBoard {
    std::vector<Order> preparing;
    std::vector<Order> ready;
};

// The orders of the kind's types (takeaway shows kiosk orders too) in status preparing and
// ready, each list ordered by createdAt as instants, oldest first.
QueueBoard buildQueueBoard(const std::vector<Order>& orders, QueueKind kind);

// "007" for order number "T-007": the digits after the number's last "-", else the whole
// trimmed number; for an order without a number, the first four characters of its id without
// dashes, upper-cased ("3F2A").
std::string queueTicketOf(const Order& order);

}  // namespace kelmor
