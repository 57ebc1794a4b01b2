// Small text helpers of the pure rules: trimming white space, ASCII case folding, and making
// outside text safe to write into a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelmor {

// Without white space at either end: ASCII blanks and controls (tab, line breaks) and the
// Unicode spaces (no-break space, the typographic spaces, ideographic space, BOM) in UTF-8.
std::string_view trimWhitespace(std::string_view text);

// Without ASCII blanks (space, tab, line breaks, form feed, vertical tab) at either end.
std::string trimAscii(std::string_view text);

// ASCII letters in upper case; every other byte unchanged, so that no non-ASCII letter can
// turn into one of the system's ASCII words.
std::string asciiUpper(std::string_view text);

// Outside text (a request target, a header, a frame) as it may stand in one log line: control
// bytes and bytes that are not UTF-8 become \xNN escapes and a backslash becomes \\, so the
// text can neither split nor forge a line nor carry broken UTF-8; text longer than `maxBytes`
// is cut at a character boundary and ends with "…".
std::string escapeForLog(std::string_view text, std::size_t maxBytes = 256);

}  // namespace kelmor
