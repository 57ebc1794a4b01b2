/*
 * Reads and advances the kitchen state of an order line and builds the event that reports it.
 * Stored status text is always read through normalizeKitchenStatus, and the fire stamp is derived
 * from the status rule, so the two cannot disagree about when a line starts again.
 */
#include "core/rules/kitchen_item_status.h"

#include "core/utils/text.h"

#include <nlohmann/json.hpp>

namespace kelmor {

std::string_view normalizeKitchenStatus(std::optional<std::string_view> status) {
    if (!status) return kitchen_status::pending;
    // The upper-cased word is a local string, so the returned view must be one of the constants
    // and not a view of it.
    const std::string word = asciiUpper(trimWhitespace(*status));
    if (word == kitchen_status::cooking) return kitchen_status::cooking;
    if (word == kitchen_status::ready) return kitchen_status::ready;
    return kitchen_status::pending;
}

std::string_view kitchenStatusAfterFire(std::int64_t firedChange,
                                        std::optional<std::string_view> status) {
    const std::string_view current = normalizeKitchenStatus(status);
    // A pending or cooking line keeps its status when more is fired; only a ready one starts
    // again.
    if (firedChange > 0 && current == kitchen_status::ready) return kitchen_status::pending;
    return current;
}

DateTime kitchenFiredAtAfterFire(std::int64_t firedChange, const DateTime& now,
                                 const std::optional<DateTime>& firedAt,
                                 std::optional<std::string_view> status) {
    if (!firedAt) return now;
    // True only for ready turning into pending: with a change of 2, "READY" gets a new stamp while
    // "COOKING" keeps its old one.
    if (firedChange > 0 && kitchenStatusAfterFire(firedChange, status) == kitchen_status::pending &&
        normalizeKitchenStatus(status) != kitchen_status::pending) {
        return now;
    }
    return *firedAt;
}

double firedWeightOf(const OrderItem& item) {
    if (item.firedWeight) return *item.firedWeight;
    // Without a recorded weight, a 1.2 line with fired quantity 1 counts as 1.2 fired.
    return item.firedQuantity >= 1 ? item.weight.value_or(0.0) : 0.0;
}

bool isFiredToKitchen(const OrderItem& item) {
    if (item.weight.value_or(0.0) > 0) return firedWeightOf(item) > 0;
    return item.firedQuantity > 0;
}

std::string kitchenItemName(const OrderItem& item) {
    if (!item.variantName || item.variantName->empty()) return item.productName;
    return item.productName + " (" + *item.variantName + ")";
}

OrderedJson KitchenItemStatusEvent::toWire() const {
    const auto orNull = [](const auto& value) {
        return value ? OrderedJson(*value) : OrderedJson(nullptr);
    };
    OrderedJson out = OrderedJson::object();
    out["orderId"] = orderId;
    out["itemId"] = itemId;
    out["itemStatus"] = itemStatus;
    out["itemName"] = itemName;
    out["waiterId"] = orNull(waiterId);
    out["tableNumber"] = orNull(tableNumber);
    out["orderNumber"] = orNull(orderNumber);
    out["allFiredReady"] = allFiredReady;
    out["readyQuantity"] = readyQuantity;
    out["firedQuantity"] = firedQuantity;
    return out;
}

}  // namespace kelmor
