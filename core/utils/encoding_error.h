// Raised when a value has no JSON form (an amount that is NaN or infinite, text that is not
// UTF-8): such a value is refused rather than written as null or as broken text.
#pragma once

#include <stdexcept>
#include <string>

namespace kelmor {

class EncodingError : public std::runtime_error {
public:
    explicit EncodingError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kelmor
