// Occupation state of a dining table on the floor plan. A table record without a status reads
// as `free`.
#pragma once

#include "core/enums/enum_traits.h"

namespace kelmor {

KELMOR_ENUM(TableStatus, free, occupied, reserved);

}  // namespace kelmor
