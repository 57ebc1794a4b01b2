// How payload values are written on paper, the same for every renderer: the text form of any
// JSON value, money in whole sum grouped by three, numbers with a fixed count of decimals, and
// date-times as they were written in their text.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelmor::receipt_text {

// A text as it is, numbers as JSON writes them, true, false and null as words, lists as
// "[a, b]" and objects as "{key: value, key: value}" with texts unquoted.
std::string textForm(const OrderedJson& value);

// The amount rounded to the nearest whole sum (halves away from zero), its digits grouped by
// three from the right with one blank, "-" in front of a negative amount (taken before rounding,
// so -0.4 gives "-0"). No currency, no decimals. "0" for a value that is not a finite number.
std::string money(double amount);
std::string money(const OrderedJson& value);

// A whole value without a decimal point; any other with exactly `fractionDigits` decimals,
// rounded halves away from zero (12.5 with 2 gives "12.50").
std::string number(double value, int fractionDigits = 0);

// The fields of an ISO-8601 date or date-time as the text writes them: a time with a zone keeps
// the zone's wall-clock fields, nothing is converted to the machine's local time. A date alone
// reads as its midnight. None when the text does not parse.
std::optional<DateTimeFields> writtenDateTime(std::string_view text);

// "2025.03.07 09:05" for an ISO-8601 text (the year unpadded); none when it does not parse.
std::optional<std::string> isoDateTime(std::string_view text);
// "09:05": the hour and minute of an ISO-8601 text; none when it does not parse.
std::optional<std::string> isoClockTime(std::string_view text);

}  // namespace kelmor::receipt_text
