// The fingerprint of a request's body by which the idempotency stage tells a retry from another
// request under the same key.
#pragma once

#include <string>
#include <string_view>

namespace kelmor {

// SHA-256 of the bytes, lower-case hex.
std::string sha256Hex(std::string_view bytes);

}  // namespace kelmor
