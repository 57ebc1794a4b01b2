// How release version texts ("1.4.2", "1.3.0-beta", "2.0.0+45") are ordered. Only the dotted
// numbers count; a text whose numbers cannot be read is never newer and never overtaken.
#pragma once

#include <optional>
#include <string_view>

namespace kelmor {

// True when `candidate` is strictly newer than `current`. Build metadata ("+…") and the
// pre-release tag ("-…") are cut off; missing parts count as 0 (1.2 equals 1.2.0).
bool isNewerVersion(std::string_view candidate, std::string_view current);

// True when `candidate` should replace `current`: it is newer, or it is the release of the
// pre-release that `current` is (1.4.0 replaces 1.4.0-rc1), so a machine running a test build
// still moves on to the final one.
bool supersedesVersion(std::string_view candidate, std::string_view current);

// Below 0, 0 or above 0 as the dotted numbers of `a` are below, equal to or above those of `b`
// (cut and padded as above); none when either text cannot be read, so that a caller that must
// refuse an unknown version can tell it from an equal one.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace kelmor
