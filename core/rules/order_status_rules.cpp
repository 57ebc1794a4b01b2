/*
 * Answers questions about order status moves from the two statuses and the flags alone, keeping no
 * state. The rank gives the general direction of a move, and the exceptions to it are tested
 * separately.
 */
#include "core/rules/order_status_rules.h"

namespace kelmor {

std::int64_t orderStatusRank(OrderStatus status) {
    switch (status) {
        case OrderStatus::draft: return 0;
        case OrderStatus::confirmed: return 1;
        case OrderStatus::preparing: return 2;
        case OrderStatus::ready:
        case OrderStatus::paymentWaiting: return 3;
        case OrderStatus::completed: return 4;
        case OrderStatus::cancelled: return 5;
    }
    // Reached only by a value that is none of the enumerators.
    return 0;
}

bool isOrderFinished(OrderStatus status) {
    return status == OrderStatus::completed || status == OrderStatus::cancelled;
}

bool isUnfreeze(OrderStatus from, OrderStatus to) {
    return from == OrderStatus::paymentWaiting && to == OrderStatus::confirmed;
}

bool isTillTransition(OrderStatus from, OrderStatus to) {
    return to == OrderStatus::completed || to == OrderStatus::cancelled ||
           to == OrderStatus::paymentWaiting || isUnfreeze(from, to);
}

bool statusMachineIgnores(OrderStatus from, OrderStatus to, StatusMoveFlags flags) {
    if (from == OrderStatus::cancelled) return true;
    if (from == OrderStatus::completed) {
        const bool recalled = flags.recall && to == OrderStatus::preparing;
        const bool refunded = flags.fullRefund && to == OrderStatus::cancelled;
        return !recalled && !refunded;
    }
    // Both statuses have rank 3, so the rank test below would let this through; a recall does not
    // open it either.
    if (from == OrderStatus::paymentWaiting && to == OrderStatus::ready) return true;
    // Preparing to confirmed (2 to 1) is ignored without a recall, while a repeated status has
    // equal rank and is not ignored.
    return !flags.recall && !isUnfreeze(from, to) && orderStatusRank(to) < orderStatusRank(from);
}

}  // namespace kelmor
