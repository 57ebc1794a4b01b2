// The rules of an order's status: its rank, when an order is finished, which moves the status
// machine ignores, and which moves belong to the cashier's till. Shared by the order write path,
// its status event log and the services that close or sweep orders.
#pragma once

#include "core/enums/order_status.h"

#include <cstdint>

namespace kelmor {

// The rank of a status, stored as a status event's priority: draft 0 ... cancelled 5, with
// ready and paymentWaiting sharing 3 (moving between them is no status conflict).
std::int64_t orderStatusRank(OrderStatus status);

// Completed or cancelled: nothing more happens to the order.
bool isOrderFinished(OrderStatus status);

// The flags of a status change that open moves the machine otherwise ignores.
struct StatusMoveFlags {
    bool recall = false;      // lets an order move back, and a completed one back to preparing
    bool fullRefund = false;  // lets a completed order become cancelled
};

// Whether the status machine ignores the move: nothing leaves cancelled; a completed order
// only goes back to preparing on a recall or to cancelled on a full refund; a printed bill never
// goes back to ready; and without a recall no move lowers the rank, except unfreezing a printed
// bill.
bool statusMachineIgnores(OrderStatus from, OrderStatus to, StatusMoveFlags flags);

// Moving a printed bill back to confirmed unfreezes the order; the cloud treats it as a recall.
bool isUnfreeze(OrderStatus from, OrderStatus to);

// The changes that belong to the cashier's till, guarded by the order's edit lock: completing,
// cancelling, printing the bill and unfreezing it.
bool isTillTransition(OrderStatus from, OrderStatus to);

}  // namespace kelmor
