// The two states of a cashier session; a session only ever moves from open to closed.
#pragma once

#include "core/enums/enum_traits.h"

namespace kelmor {

KELMOR_ENUM(ShiftStatus, open, closed);

}  // namespace kelmor
