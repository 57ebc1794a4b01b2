#include "core/utils/text.h"

#include <array>

namespace kelmor {

namespace {

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The Unicode white space outside ASCII, as UTF-8.
constexpr std::array<std::string_view, 20> kUnicodeSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000", "\uFEFF",
};

// Length of the white space that `text` starts with (front) or ends with (back), 0 if none.
std::size_t spaceAt(std::string_view text, bool front) {
    if (text.empty()) return 0;
    if (isAsciiSpace(static_cast<unsigned char>(front ? text.front() : text.back()))) return 1;
    for (const std::string_view space : kUnicodeSpaces) {
        if (front ? text.starts_with(space) : text.ends_with(space)) return space.size();
    }
    return 0;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
    while (const std::size_t n = spaceAt(text, true))
        text.remove_prefix(n);
    while (const std::size_t n = spaceAt(text, false))
        text.remove_suffix(n);
    return text;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace kelmor
