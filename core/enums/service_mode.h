// The branch's way of serving, as the branch settings name it. It decides whether a paid
// order closes at once or stays open until the staff finish it.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/enums/wire_words.h"

namespace kelmor {

KELMOR_ENUM(ServiceMode, restaurant, fastfood, bistro);
KELMOR_ENUM_WIRE_WORDS(ServiceMode, "RESTAURANT", "FASTFOOD", "BISTRO");

}  // namespace kelmor
