// Lines of a fixed number of characters: the printer gives every character one column, so widths
// are counted in characters of the UTF-8 text (a byte that is not UTF-8 counts as one), never in
// bytes, and texts are cut only between characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::line_text {

// The number of characters.
std::size_t length(std::string_view text);

// The first `count` characters (the whole text when it is shorter).
std::string_view prefix(std::string_view text, std::size_t count);

// The text followed by blanks up to `width` characters; a longer text is left as it is.
std::string padRight(std::string_view text, std::size_t width);

// `unit` written `count` times; nothing for a count below 1.
std::string repeat(std::string_view unit, int count);

// One line of exactly `width` characters: left at the left, blanks, right ending at the last
// column; the left text is cut when both do not fit with one blank between. A right text that
// leaves no room for that blank is returned alone.
std::string twoColumns(std::string_view left, std::string_view right, int width);

// The words between runs of white space (ASCII and Unicode spaces); no empty words.
std::vector<std::string_view> words(std::string_view text);

}  // namespace kelmor::line_text
