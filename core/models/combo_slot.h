// One slot of a combo offer (the drink, the side) with the choices that can fill it.
#pragma once

#include "core/models/combo_slot_option.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct ComboSlot {
    std::string id;
    std::string name;
    std::int64_t quantity = 1;  // units that fill the slot; a slot without one holds one
    std::optional<double> weight;
    double sharePercent = 0.0;  // the slot's share of the combo, as the cloud gives it
    std::int64_t sortOrder = 0;
    std::vector<ComboSlotOption> options;

    // Throws DecodingError, also when an option inside does not read; other keys are ignored.
    static ComboSlot fromJson(const OrderedJson& json);
    // Every key in declaration order, options as nested objects; throws EncodingError when an
    // amount is NaN or infinite.
    OrderedJson toJson() const;
    // "ComboSlot(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const ComboSlot& other) const;
};

void to_json(OrderedJson& json, const ComboSlot& value);
void from_json(const OrderedJson& json, ComboSlot& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::ComboSlot> {
    std::size_t operator()(const kelmor::ComboSlot& v) const { return v.hashCode(); }
};
