// Small text helpers of the pure rules: trimming white space and ASCII case folding.
#pragma once

#include <string>
#include <string_view>

namespace kelmor {

// Without white space at either end: ASCII blanks and controls (tab, line breaks) and the
// Unicode spaces (no-break space, the typographic spaces, ideographic space, BOM) in UTF-8.
std::string_view trimWhitespace(std::string_view text);

// ASCII letters in upper case; every other byte unchanged, so that no non-ASCII letter can
// turn into one of the system's ASCII words.
std::string asciiUpper(std::string_view text);

}  // namespace kelmor
