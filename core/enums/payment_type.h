// How a payment was made. `debt` books the amount as a debt of a customer or staff member;
// `aggregator` is paid through a delivery aggregator.
#pragma once

#include "core/enums/enum_traits.h"

namespace kelmor {

KELMOR_ENUM(PaymentType, cash, card, transfer, payme, click, debt, aggregator);

}  // namespace kelmor
