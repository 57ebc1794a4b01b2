// A modifier option chosen on an order line (extra cheese, no onions), with its price for one
// unit of the line.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstddef>
#include <functional>
#include <string>

namespace kelmor {

struct SelectedModifier {
    std::string groupId;
    std::string groupName;
    std::string optionId;
    std::string optionName;
    double price = 0.0;

    // Throws DecodingError; keys the schema does not name are ignored.
    static SelectedModifier fromJson(const OrderedJson& json);
    // Every key in declaration order; throws EncodingError when the price is NaN or infinite.
    OrderedJson toJson() const;
    // "SelectedModifier(groupId: g1, ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const SelectedModifier& other) const;
};

void to_json(OrderedJson& json, const SelectedModifier& value);
void from_json(const OrderedJson& json, SelectedModifier& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::SelectedModifier> {
    std::size_t operator()(const kelmor::SelectedModifier& v) const { return v.hashCode(); }
};
