// A combo offer sold at one price, made of slots that each offer a choice of products. The
// menu routes hand it to the terminals with its slots and options nested inside.
#pragma once

#include "core/models/combo_slot.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

// Qt makes "slots" a macro; the member keeps its name whatever was included first.
#pragma push_macro("slots")
#undef slots
struct Combo {
    std::string id;
    std::string name;
    std::string categoryId;  // the menu category that shows the combo
    double comboPrice = 0.0;
    std::optional<std::string> description;
    std::optional<std::string> imageUrl;
    std::int64_t displayOrder = 0;
    std::optional<std::int64_t> maxPerOrder;
    std::vector<ComboSlot> slots;

    // Throws DecodingError, also when a slot or option inside does not read; other keys are
    // ignored.
    static Combo fromJson(const OrderedJson& json);
    // Every key in declaration order, slots and their options as nested objects; throws
    // EncodingError when an amount is NaN or infinite.
    OrderedJson toJson() const;
    // "Combo(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const Combo& other) const;
};
#pragma pop_macro("slots")

void to_json(OrderedJson& json, const Combo& value);
void from_json(const OrderedJson& json, Combo& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::Combo> {
    std::size_t operator()(const kelmor::Combo& v) const { return v.hashCode(); }
};
