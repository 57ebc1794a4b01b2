// Whether an order paid in full is closed by the server at once or stays open until the staff
// finish it (hand-over at the counter), by the branch's service mode.
#pragma once

#include "core/enums/order_source.h"
#include "core/enums/order_type.h"
#include "core/enums/service_mode.h"
#include "core/utils/json_fwd.h"

namespace kelmor {

// True when a full payment leaves the order open: the order comes from the branch's own
// terminals or Telegram, the branch is not a bistro, and the order is takeaway or kiosk or
// the branch is a fast-food one. Delivery-service orders always close.
bool paymentKeepsOrderOpen(ServiceMode mode, OrderType type, OrderSource source);

inline bool serverClosesOrderOnFullPayment(ServiceMode mode, OrderType type, OrderSource source) {
    return !paymentKeepsOrderOpen(mode, type, source);
}

// The mode named by a settings value: a string whose trimmed, upper-cased text is a mode's wire
// word; anything else (null, another JSON type, an unknown word) is `restaurant`.
ServiceMode serviceModeFromWire(const OrderedJson& value);

// The mode under "serviceMode" of the branch settings; null settings give `restaurant`.
ServiceMode branchServiceMode(const OrderedJson& settings);

}  // namespace kelmor
