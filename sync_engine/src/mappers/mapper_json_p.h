// How the mappers read single values of an outbox payload or a raw cloud object: absent and
// null are alike, a value of another JSON kind is a DecodingError naming the key (never a
// refusal: the pusher retries those). Private to the mappers.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor::mapper_json {

std::optional<std::string> optionalText(const OrderedJson& object, std::string_view key);
// Present, a string and not empty; anything else is none, whatever its kind.
std::optional<std::string> nonEmptyText(const OrderedJson& object, std::string_view key);
std::optional<bool> optionalFlag(const OrderedJson& object, std::string_view key);
// Any JSON number.
std::optional<double> optionalNumber(const OrderedJson& object, std::string_view key);
// Any JSON number, cut toward zero.
std::optional<std::int64_t> optionalTruncated(const OrderedJson& object, std::string_view key);
// A JSON integer (2.0 is not one).
std::optional<std::int64_t> optionalWholeNumber(const OrderedJson& object, std::string_view key);
std::string requiredText(const OrderedJson& object, std::string_view key);
// Text that must read as ISO-8601; as local time.
DateTime requiredLocalTime(const OrderedJson& object, std::string_view key);
std::optional<DateTime> optionalLocalTime(const OrderedJson& object, std::string_view key);

}  // namespace kelmor::mapper_json
