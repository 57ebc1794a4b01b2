// An order of the branch: who made it, how it is served, its lines, its money and its stage.
// Every component that touches orders exchanges this value; the orders table keeps its JSON.
#pragma once

#include "core/enums/order_source.h"
#include "core/enums/order_status.h"
#include "core/enums/order_type.h"
#include "core/models/order_item.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

struct Order {
    std::string id;
    std::optional<std::string> orderNumber;  // shown to people; "007" when the server assigns it
    std::string deviceId;                    // device that created the order
    OrderType orderType = OrderType::dineIn;
    OrderSource source = OrderSource::own;
    OrderStatus status = OrderStatus::draft;
    std::vector<OrderItem> items;
    DateTime createdAt;
    DateTime updatedAt;
    std::optional<DateTime> syncedAt;  // carried as a terminal or the cloud sends it
    std::optional<std::string> tableId;
    std::optional<std::string> reservationId;
    std::optional<std::string> customerId;
    std::optional<std::string> customerName;
    std::optional<std::string> customerPhone;
    std::optional<std::string> customerAddress;
    std::optional<std::string> waiterId;
    std::optional<std::string> note;
    std::optional<std::string> label;
    double subtotal = 0.0;
    double tax = 0.0;
    double discount = 0.0;
    double total = 0.0;  // amount due; payments are compared with it
    double serviceCharge = 0.0;
    double roomCharge = 0.0;
    double deliveryFee = 0.0;
    std::optional<std::string> discountType;
    std::optional<std::string> promoCode;
    std::optional<std::string> approvedBy;
    std::optional<std::int64_t> guestCount;
    std::optional<std::string> cashierSessionId;
    std::optional<std::int64_t> cloudLsn;  // the cloud's sequence number, once it accepted it
    std::optional<DateTime> reconciledAt;

    // Throws DecodingError; keys the schema does not name are ignored.
    static Order fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null, lines and modifiers as nested
    // objects; throws EncodingError when an amount is NaN or infinite.
    OrderedJson toJson() const;
    // "Order(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const Order& other) const;

    // A copy with the changes the callback makes to it:
    // `order.copyWith([](Order& o) { o.status = OrderStatus::ready; o.note.reset(); })`.
    template <class Change> Order copyWith(Change&& change) const {
        Order copy = *this;
        std::forward<Change>(change)(copy);
        return copy;
    }
    Order copyWith() const { return *this; }
};

void to_json(OrderedJson& json, const Order& value);
void from_json(const OrderedJson& json, Order& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::Order> {
    std::size_t operator()(const kelmor::Order& v) const { return v.hashCode(); }
};
