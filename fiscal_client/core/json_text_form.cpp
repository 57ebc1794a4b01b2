/*
 * Reduces a parsed JSON value to one text, whatever JSON type carries it, and reads or sets single
 * members of an object. Lookups go through memberAt, which gives the same null pointer for a
 * non-object, a missing member and a null member. textFormAt and isTrueAt therefore have one case
 * to test before they look at the value.
 */
#include "fiscal_client/core/json_text_form.h"

#include "core/utils/json_text.h"

#include <nlohmann/json.hpp>

namespace kelmor {

std::optional<std::string> jsonTextForm(const OrderedJson& value) {
    switch (value.type()) {
        case OrderedJson::value_t::null:
        case OrderedJson::value_t::discarded: return std::nullopt;
        case OrderedJson::value_t::string: return value.get<std::string>();
        case OrderedJson::value_t::boolean:
            return std::string(value.get<bool>() ? "true" : "false");
        case OrderedJson::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        // Kept apart from the signed case so that a value above the signed 64-bit maximum, such as
        // 18446744073709551615, keeps its digits.
        case OrderedJson::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case OrderedJson::value_t::number_float: return formatAmount(value.get<double>());
        default:
            // A module's text may not be UTF-8; its form is kept readable rather than refused.
            return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    }
}

const OrderedJson* memberAt(const OrderedJson& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    // Points into `object` itself, so it is valid only while that object lives and the member is
    // not removed.
    return &*it;
}

std::optional<std::string> textFormAt(const OrderedJson& object, std::string_view key) {
    const OrderedJson* member = memberAt(object, key);
    return member ? jsonTextForm(*member) : std::nullopt;
}

bool isTrueAt(const OrderedJson& object, std::string_view key) {
    const OrderedJson* member = memberAt(object, key);
    return member && member->is_boolean() && member->get<bool>();
}

void putTextIfPresent(OrderedJson& object, const char* key,
                      const std::optional<std::string>& text) {
    if (text) object[key] = *text;
}

}  // namespace kelmor
