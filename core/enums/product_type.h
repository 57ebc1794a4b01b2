// The kind of a product: plain, sold in variants, sold by weight, or a combo offer.
#pragma once

#include "core/enums/enum_traits.h"

namespace kelmor {

KELMOR_ENUM(ProductType, simple, variant, weighted, combo);

}  // namespace kelmor
