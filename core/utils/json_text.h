// JSON text of the system's own JSON: compact, UTF-8 kept as it is, and no silent nulls.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstddef>
#include <string>

namespace kelmor {

// Compact JSON text (no spaces or line breaks); non-ASCII characters stay UTF-8, only the
// quote, the backslash and control characters are escaped. Throws EncodingError for a number
// that is NaN or infinite anywhere in the value (the plain dump would write null) and for text
// that is not UTF-8.
std::string encodeJson(const OrderedJson& value);

// An empty object with room for `members` members. An object grown member by member copies
// every value it already holds each time it grows (its keys are const), so an object that
// carries a whole record (an order and its items) is made with room for all its members.
OrderedJson objectWithRoomFor(std::size_t members);

// An amount as JSON writes it: the shortest form that reads back, always with a fraction or an
// exponent ("12000.0", "0.0", "1e+16"). NaN and infinities, which JSON cannot hold, are "NaN",
// "Infinity" and "-Infinity" here: this form is for log lines and record texts.
std::string formatAmount(double value);

}  // namespace kelmor
