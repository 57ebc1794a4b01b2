// One choice for a combo slot: a product, optionally with a fixed variant, and what choosing
// it adds to the combo's price.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelmor {

struct ComboSlotOption {
    std::string id;
    std::string productId;
    std::string productName;
    std::optional<std::string> variantId;  // set when the option fixes a variant
    bool isDefault = false;                // chosen in advance
    double priceDelta = 0.0;               // added to the combo's price
    std::int64_t sortOrder = 0;            // within the slot, smaller first

    // Throws DecodingError; keys the schema does not name are ignored.
    static ComboSlotOption fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null; throws EncodingError when
    // priceDelta is NaN or infinite.
    OrderedJson toJson() const;
    // "ComboSlotOption(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const ComboSlotOption& other) const;
};

void to_json(OrderedJson& json, const ComboSlotOption& value);
void from_json(const OrderedJson& json, ComboSlotOption& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::ComboSlotOption> {
    std::size_t operator()(const kelmor::ComboSlotOption& v) const { return v.hashCode(); }
};
