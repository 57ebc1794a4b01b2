// Whole numbers of a JSON request body that terminals may send as reals (3.7 guests are 3).
#pragma once

#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelmor {

// The number under the key truncated toward zero; none when the key is absent or null. 400
// "<key> must be a number" for any other JSON kind or a value no 64-bit integer holds.
std::optional<std::int64_t> bodyTruncatedInteger(const OrderedJson& body, std::string_view key);

}  // namespace kelmor
