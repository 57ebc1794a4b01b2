// A group of modifier options that can be chosen with a product, single or multiple choice.
#pragma once

#include "core/models/modifier_option.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct ModifierGroup {
    std::string id;
    std::string name;
    std::optional<std::string> nameEn;
    std::optional<std::string> nameRu;
    // "single" (at most one option) or "multiple"; other texts are carried unchecked.
    std::string type = "single";
    bool required = false;  // an option of the group must be chosen
    std::optional<std::int64_t> maxSelection;
    std::vector<ModifierOption> options;  // required in JSON, may be empty

    // Throws DecodingError, also for a group without "options"; other keys are ignored.
    static ModifierGroup fromJson(const OrderedJson& json);
    // Every key in declaration order, options as nested objects; throws EncodingError when a
    // price is NaN or infinite.
    OrderedJson toJson() const;
    // "ModifierGroup(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const ModifierGroup& other) const;
};

void to_json(OrderedJson& json, const ModifierGroup& value);
void from_json(const OrderedJson& json, ModifierGroup& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::ModifierGroup> {
    std::size_t operator()(const kelmor::ModifierGroup& v) const { return v.hashCode(); }
};
