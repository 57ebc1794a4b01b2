// How an order is served: eaten in the hall, taken away, delivered, or placed at a kiosk.
#pragma once

#include "core/enums/enum_traits.h"

namespace kelmor {

KELMOR_ENUM(OrderType, dineIn, takeaway, delivery, kiosk);

}  // namespace kelmor
