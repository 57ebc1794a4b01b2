/*
 * Decides whether an order stays open after payment, and reads the branch's service mode that the
 * decision needs. Missing or unreadable settings fall back to restaurant.
 */
#include "core/rules/payment_close_policy.h"

#include "core/enums/wire_words.h"
#include "core/utils/text.h"

#include <nlohmann/json.hpp>

namespace kelmor {

bool paymentKeepsOrderOpen(ServiceMode mode, OrderType type, OrderSource source) {
    const bool ownChannel = source == OrderSource::own || source == OrderSource::telegram;
    const bool handedOver = type == OrderType::takeaway || type == OrderType::kiosk;
    // In restaurant mode an own takeaway order stays open; in bistro mode it does not. Fastfood
    // mode keeps own-channel orders of every type open.
    return ownChannel && mode != ServiceMode::bistro &&
           (handedOver || mode == ServiceMode::fastfood);
}

ServiceMode serviceModeFromWire(const OrderedJson& value) {
    if (!value.is_string()) return ServiceMode::restaurant;
    return enumFromWireText<ServiceMode>(trimWhitespace(value.get_ref<const std::string&>()))
        .value_or(ServiceMode::restaurant);
}

ServiceMode branchServiceMode(const OrderedJson& settings) {
    if (!settings.is_object()) return ServiceMode::restaurant;
    const auto it = settings.find("serviceMode");
    return it == settings.end() ? ServiceMode::restaurant : serviceModeFromWire(*it);
}

}  // namespace kelmor
