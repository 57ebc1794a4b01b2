/*
 * Trims and upper-cases text by byte rules that ignore the locale, and escapes outside text for
 * log lines. Trimming asks spaceAt for the white space at one end until it reports none; escaping
 * walks forward, letting utf8SequenceAt decide which non-ASCII bytes may pass as they are.
 */
#include "core/utils/text.h"

#include <algorithm>
#include <array>

namespace kelmor {

namespace {

bool isAsciiSpace(unsigned char c) {
    // The range from '\t' to '\r' is 0x09 to 0x0D.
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
    // Returning 0 for empty text is what ends the trimming loops on input that is all white space.
    if (text.empty()) return 0;
    if (isAsciiSpace(static_cast<unsigned char>(front ? text.front() : text.back()))) return 1;
    for (const std::string_view space : kUnicodeSpaces) {
        if (front ? text.starts_with(space) : text.ends_with(space)) return space.size();
    }
    return 0;
}

// Length of the well-formed UTF-8 sequence at the start of `text` (0 when there is none):
// shortest form only, no surrogates, nothing above U+10FFFF.
std::size_t utf8SequenceAt(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unchecked, so `text` must not be empty.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte's range narrows for four leads: E0 80 80 would be an overlong form, ED
        // A0 80 the surrogate U+D800, F0 80 80 80 overlong again, and F4 90 80 80 would be
        // U+110000.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string escapeForLog(std::string_view text, std::size_t maxBytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t take = 1;
        std::string piece;
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            piece.assign(1, static_cast<char>(c));
        } else if (c == '\\') {
            piece = "\\\\";
        } else if (const std::size_t n = c >= 0x80 ? utf8SequenceAt(text.substr(i)) : 0; n > 0) {
            piece.assign(text.substr(i, n));
            take = n;
        } else {
            // One byte is escaped at a time, so after a broken sequence the scan picks up again at
            // the very next byte; a line feed becomes \x0a.
            piece = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        }
        // A piece goes in whole or not at all, so neither an escape nor a character is cut. With
        // maxBytes 4, "abc" plus a line feed gives "abc…": 3 + 4 exceeds 4. The ellipsis comes on
        // top of the limit.
        if (out.size() + piece.size() > maxBytes) {
            out += "\u2026";
            return out;
        }
        out += piece;
        i += take;
    }
    return out;
}

// The result points into the caller's storage and must not outlive it.
std::string_view trimWhitespace(std::string_view text) {
    while (const std::size_t n = spaceAt(text, true))
        text.remove_prefix(n);
    while (const std::size_t n = spaceAt(text, false))
        text.remove_suffix(n);
    return text;
}

std::string trimAscii(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isAsciiSpace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && isAsciiSpace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace kelmor
