// The role of a staff member; which screens and actions a terminal offers follows from it.
#pragma once

#include "core/enums/enum_traits.h"

namespace kelmor {

KELMOR_ENUM(UserRole, admin, cashier, waiter, kitchen, delivery);

}  // namespace kelmor
