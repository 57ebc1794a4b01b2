// The text form of a JSON value, as the fiscal modules' answers and stored receipts are read:
// the fiscal services send the same value as a number one day and as a text the next.
#pragma once

#include "core/utils/json_fwd.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

// A text as it is, an integer in decimal, a fraction as JSON writes it ("12.5", "12.0"), true
// or false, a list or an object as compact JSON; none for null.
std::optional<std::string> jsonTextForm(const OrderedJson& value);

// The text form of the member `key` of `object`; none when `object` is not an object or the
// member is absent or null.
std::optional<std::string> textFormAt(const OrderedJson& object, std::string_view key);

// The member `key` of `object`, or null when `object` is not an object, the member is absent
// or it is null itself.
const OrderedJson* memberAt(const OrderedJson& object, std::string_view key);

// True only when the member is the JSON value true (not the text "true", not 1).
bool isTrueAt(const OrderedJson& object, std::string_view key);

// Sets the member `key` of `object` to the text when there is one.
void putTextIfPresent(OrderedJson& object, const char* key, const std::optional<std::string>& text);

}  // namespace kelmor
