// Lets GoogleTest print records by their text form in failure messages instead of raw bytes.
#pragma once

#include <concepts>
#include <ostream>
#include <string>

namespace kelmor {

template <class T>
requires requires(const T& value) {
    { value.toString() } -> std::convertible_to<std::string>;
}
void PrintTo(const T& value, std::ostream* os) {
    *os << value.toString();
}

}  // namespace kelmor
