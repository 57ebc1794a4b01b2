// The kitchen state of an order line: how a stored status text is read, what status and fire
// stamp a line has after it is sent to the kitchen, whether it counts as sent, and the payload
// of "order.itemStatusChanged". Shared by the kitchen display routes and kitchen firing.
#pragma once

#include "core/models/order_item.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

namespace kitchen_status {
inline constexpr std::string_view pending = "PENDING";
inline constexpr std::string_view cooking = "COOKING";
inline constexpr std::string_view ready = "READY";
}  // namespace kitchen_status

// "PENDING", "COOKING" or "READY": the stored text trimmed and upper-cased when it is one of
// them; anything else, the empty text and absent included, is "PENDING".
std::string_view normalizeKitchenStatus(std::optional<std::string_view> status);

// The status after a fire that changed the line's fired quantity by `firedChange` (only its
// sign matters): a ready line that receives more units goes back to "PENDING"; otherwise the
// status stays as it was (normalised).
std::string_view kitchenStatusAfterFire(std::int64_t firedChange,
                                        std::optional<std::string_view> status);

// The fire stamp after that fire: `now` for a line never stamped, and for a ready line sent
// back to the kitchen; otherwise the stamp unchanged.
DateTime kitchenFiredAtAfterFire(std::int64_t firedChange, const DateTime& now,
                                 const std::optional<DateTime>& firedAt,
                                 std::optional<std::string_view> status);

// How much of a weighed line went to the kitchen: its firedWeight when recorded, else all of its
// weight (0 when absent) once any of it was fired, else 0.
double firedWeightOf(const OrderItem& item);

// Whether the line has been sent to the kitchen. A line sold by weight (weight > 0) counts by
// its fired weight (its weight when only a fired quantity is recorded); any other line by its
// fired quantity.
bool isFiredToKitchen(const OrderItem& item);

// The line's name as the kitchen shows it: "Plov (Big)" for a line with a variant name.
std::string kitchenItemName(const OrderItem& item);

// The payload of "order.itemStatusChanged".
struct KitchenItemStatusEvent {
    std::string orderId;
    std::string itemId;
    std::string itemStatus;
    std::string itemName;
    std::optional<std::string> waiterId;
    std::optional<std::int64_t> tableNumber;
    std::optional<std::string> orderNumber;
    // The order has a fired line that belongs to a kitchen display group, and every such line
    // is ready.
    bool allFiredReady = false;
    std::int64_t readyQuantity = 0;
    std::int64_t firedQuantity = 0;

    // Every key in declaration order, absent values as null.
    OrderedJson toWire() const;
};

}  // namespace kelmor
