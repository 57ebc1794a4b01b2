// The groups of the customer queue display: takeaway (with kiosk orders), dine-in, delivery.
#pragma once

#include "core/enums/enum_traits.h"

namespace kelmor {

KELMOR_ENUM(QueueKind, takeaway, dineIn, delivery);

}  // namespace kelmor
