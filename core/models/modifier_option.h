// One option of a modifier group (extra cheese, no onions) with the price it adds to one unit
// of the product.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kelmor {

struct ModifierOption {
    std::string id;
    std::string name;
    std::optional<std::string> nameEn;
    std::optional<std::string> nameRu;
    double price = 0.0;
    bool isAvailable = true;
    bool isDefault = false;  // chosen in advance

    // Throws DecodingError; keys the schema does not name are ignored.
    static ModifierOption fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null; throws EncodingError when the
    // price is NaN or infinite.
    OrderedJson toJson() const;
    // "ModifierOption(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const ModifierOption& other) const;
};

void to_json(OrderedJson& json, const ModifierOption& value);
void from_json(const OrderedJson& json, ModifierOption& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::ModifierOption> {
    std::size_t operator()(const kelmor::ModifierOption& v) const { return v.hashCode(); }
};
