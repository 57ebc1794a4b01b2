// The stage of an order: being composed, placed, being prepared, prepared, frozen for payment
// after the bill was printed, closed, cancelled.
#pragma once

#include "core/enums/enum_traits.h"

namespace kelmor {

KELMOR_ENUM(OrderStatus, draft, confirmed, preparing, ready, paymentWaiting, completed, cancelled);

}  // namespace kelmor
