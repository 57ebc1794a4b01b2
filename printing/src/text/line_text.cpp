/*
 * Measures, cuts and pads UTF-8 text by characters. Everything that looks inside a text steps
 * through it with charAt, so length, prefix and words agree on where a character ends. A step is
 * at least one byte even on malformed input, which is what ends every such loop.
 */
#include "printing/src/text/line_text.h"

#include <cstdint>

namespace kelmor::line_text {

namespace {

struct Char {
    std::size_t size;     // bytes taken
    std::uint32_t point;  // the code point; none for a byte that is not UTF-8
    bool valid = true;
};

// The character at `at`: a well-formed UTF-8 sequence, else its first byte alone.
Char charAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t size = 0;
    std::uint32_t point = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) return {1, lead, true};
    if ((lead & 0xE0) == 0xC0) {
        size = 2, point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3, point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4, point = lead & 0x07, least = 0x10000;
    } else {
        return {1, 0, false};
    }
    // Tested before the loop reads on, so a sequence cut off at the end of the text is never read
    // past it.
    if (at + size > text.size()) return {1, 0, false};
    for (std::size_t i = 1; i < size; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return {1, 0, false};
        point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not characters.
    if (point < least || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
        return {1, 0, false};
    return {size, point, true};
}

// No-break spaces (0xA0, 0x202F) and 0xFEFF are included, so words splits at them as at a plain
// blank.
bool isSpace(std::uint32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

}  // namespace

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += charAt(text, at).size)
        ++count;
    return count;
}

std::string_view prefix(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken)
        at += charAt(text, at).size;
    return text.substr(0, at);
}

std::string padRight(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t have = length(text);
    if (have < width) out.append(width - have, ' ');
    return out;
}

std::string repeat(std::string_view unit, int count) {
    std::string out;
    // Has to come before the reserve: a negative count cast to std::size_t would ask for an
    // enormous buffer.
    if (count < 1) return out;
    out.reserve(unit.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out += unit;
    return out;
}

std::string twoColumns(std::string_view left, std::string_view right, int width) {
    const std::size_t leftLength = length(left);
    const std::size_t rightLength = length(right);
    // A negative width counts as 0 columns; cast directly it would become a huge unsigned number.
    const auto columns = static_cast<std::size_t>(width < 0 ? 0 : width);
    if (leftLength + rightLength + 1 <= columns) {
        return std::string(left) + std::string(columns - leftLength - rightLength, ' ') +
               std::string(right);
    }
    // Also guards the subtraction below, which would wrap around if the right text and its blank
    // exceeded the columns. With "Coffee", "12 000" and width 12, the left keeps 12 - 6 - 1 = 5
    // characters: "Coffe 12 000".
    if (rightLength + 1 > columns) return std::string(right);
    return std::string(prefix(left, columns - rightLength - 1)) + " " + std::string(right);
}

// The views point into `text`, so its storage must outlive them. `start` is the beginning of the
// current word; with two spaces in a row `at` equals `start` at the second, and no empty word is
// added.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const Char c = charAt(text, at);
        if (c.valid && isSpace(c.point)) {
            if (at > start) out.push_back(text.substr(start, at - start));
            start = at + c.size;
        }
        at += c.size;
    }
    if (at > start) out.push_back(text.substr(start, at - start));
    return out;
}

}  // namespace kelmor::line_text
