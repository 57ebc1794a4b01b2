// Readers of single values of a JSON request body, for routes whose keys are each optional:
// a text key that holds something else is refused with 400, so that a wrong type never turns
// into an internal error further down.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"
#include "server/rest/http_request.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

// The body of a route whose body may be left out: an empty object when "content-length" is
// absent or exactly "0", otherwise the required JSON object of readJsonBody.
OrderedJson readOptionalJsonBody(const HttpRequest& request);

// The text under the key; none when absent or null; 400 "<key> must be a string" otherwise.
std::optional<std::string> bodyText(const OrderedJson& body, std::string_view key);
// As bodyText, trimmed; none when nothing is left.
std::optional<std::string> bodyTrimmedText(const OrderedJson& body, std::string_view key);
// The number under the key; none when absent or not a number (amounts are optional).
std::optional<double> bodyNumber(const OrderedJson& body, std::string_view key);
// A non-empty ISO-8601 text under the key, as local time; none when absent, not a text or
// unreadable.
std::optional<DateTime> bodyTime(const OrderedJson& body, std::string_view key);

}  // namespace kelmor
