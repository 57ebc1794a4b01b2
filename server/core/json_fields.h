// Readers of single fields of a JSON object a caller sent (a request body, one line of it), for
// documents whose keys are each optional: a text key that holds something else is refused with
// RequestInvalid, so that a wrong type never turns into an internal error further down.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

// The text under the key; none when absent or null; "<key> must be a string" otherwise.
std::optional<std::string> bodyText(const OrderedJson& body, std::string_view key);
// As bodyText, trimmed; none when nothing is left.
std::optional<std::string> bodyTrimmedText(const OrderedJson& body, std::string_view key);
// The number under the key; none when absent or not a number (amounts are optional).
std::optional<double> bodyNumber(const OrderedJson& body, std::string_view key);
// A non-empty ISO-8601 text under the key, as local time; none when absent, not a text or
// unreadable.
std::optional<DateTime> bodyTime(const OrderedJson& body, std::string_view key);
// An amount of money under the key: none when absent or not a number (amounts are optional);
// a number below 0 or beyond kMaxMoneyAmount is refused: "<key> must be a sum from 0 to …".
std::optional<double> bodyMoney(const OrderedJson& body, std::string_view key);
// The same rule for an amount already read; `what` names it in the refusal.
void checkMoney(double amount, std::string_view what);

// Ids that a terminal chooses become keys of stored records and parts of the paths of later
// requests: 1 to kMaxRecordIdLength characters, none of them a control character.
inline constexpr std::size_t kMaxRecordIdLength = 128;
bool isRecordId(std::string_view id);
// RequestInvalid "<what> must be 1 to 128 printable characters" unless isRecordId.
void checkRecordId(std::string_view id, std::string_view what);
// The id a create route takes from the body: none when absent, null or blank (a new one is
// made); otherwise as sent, checked with checkRecordId.
std::optional<std::string> bodyRecordId(const OrderedJson& body, std::string_view key = "id");

// The number under the key truncated toward zero (3.7 guests are 3); none when the key is
// absent or null. "<key> must be a number" for any other JSON kind or a value no 64-bit integer
// holds.
std::optional<std::int64_t> bodyTruncatedInteger(const OrderedJson& body, std::string_view key);

}  // namespace kelmor
