/*
 * Turns a stored variant into the kind the caller asks for: each reader fetches through the
 * virtual value() and tests which alternative it holds, so every store shares the same
 * conversions.
 */
#include "platform/preferences.h"

namespace kelmor {

std::optional<std::string> Preferences::getString(const std::string& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&*v)) return *text;
    if (const auto* flag = std::get_if<bool>(&*v)) return std::string(*flag ? "true" : "false");
    return std::nullopt;
}

std::optional<bool> Preferences::getBool(const std::string& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (const auto* flag = std::get_if<bool>(&*v)) return *flag;
    if (const auto* text = std::get_if<std::string>(&*v)) {
        // The match is exact: "TRUE" or "1" gives none, not false.
        if (*text == "true") return true;
        if (*text == "false") return false;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> Preferences::getStringList(const std::string& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (const auto* list = std::get_if<std::vector<std::string>>(&*v)) return *list;
    // The text is not split: "a,b" gives one element, and an empty text gives a list holding one
    // empty string.
    if (const auto* text = std::get_if<std::string>(&*v)) return std::vector<std::string>{*text};
    return std::nullopt;
}

}  // namespace kelmor
