// One line of an order: a product sold in some quantity, with its price, kitchen state and the
// modifier options chosen on it. Reservations carry pre-ordered lines in the same form.
#pragma once

#include "core/enums/product_type.h"
#include "core/models/selected_modifier.h"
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

struct OrderItem {
    std::string id;
    std::string productId;
    std::string productName;  // at the time of sale
    double unitPrice = 0.0;   // one unit, without modifiers
    std::int64_t quantity = 0;
    double totalPrice = 0.0;
    std::optional<std::string> note;     // for the kitchen
    std::optional<std::string> marking;  // product marking code scanned for the line
    std::optional<ProductType> productType;
    std::optional<std::string> comboId;
    std::optional<std::string> comboInstanceId;  // shared by the lines of one combo sale
    std::optional<std::string> comboName;
    std::optional<std::string> comboSlotId;
    std::optional<double> listPrice;
    std::optional<std::string> variantId;
    std::optional<std::string> variantName;
    std::optional<bool> isWeighted;
    std::optional<double> pricePerKg;
    std::optional<double> weight;  // kilograms
    std::optional<DateTime> weighedAt;
    bool pendingWeigh = false;  // sold by weight and still waiting for its weight
    std::optional<std::int64_t> orderedQuantity;
    std::vector<SelectedModifier> modifiers;
    double modifiersTotal = 0.0;  // per unit: one unit costs unitPrice + modifiersTotal
    std::int64_t firedQuantity = 0;
    std::optional<double> firedWeight;
    std::int64_t readyQuantity = 0;
    bool takeaway = false;
    std::optional<std::int64_t> guestNo;
    std::optional<std::string> itemStatus;  // kitchen status text, read through normalisation
    std::optional<DateTime> createdAt;      // fire stamp: when the line entered the kitchen queue

    // Throws DecodingError; keys the schema does not name are ignored.
    static OrderItem fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null; throws EncodingError when an
    // amount is NaN or infinite.
    OrderedJson toJson() const;
    // "OrderItem(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const OrderItem& other) const;

    // A copy with the changes the callback makes to it:
    // `item.copyWith([](OrderItem& i) { i.note.reset(); })`.
    template <class Change> OrderItem copyWith(Change&& change) const {
        OrderItem copy = *this;
        std::forward<Change>(change)(copy);
        return copy;
    }
    OrderItem copyWith() const { return *this; }
};

void to_json(OrderedJson& json, const OrderItem& value);
void from_json(const OrderedJson& json, OrderItem& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::OrderItem> {
    std::size_t operator()(const kelmor::OrderItem& v) const { return v.hashCode(); }
};
