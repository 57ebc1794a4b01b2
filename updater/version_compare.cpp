/*
 * Turns version texts into lists of digit strings and compares those lists from the left, part by
 * part. Each public function parses both texts first and leaves the ordering to compareNumbers;
 * they differ in what they return for an unreadable text and in whether the pre-release flag
 * counts. No state changes between calls.
 */
#include "updater/version_compare.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

namespace {

struct ParsedVersion {
    // Each part without leading zeros ("" for 0), so that parts of any length compare exactly.
    std::vector<std::string> parts;
    bool preRelease = false;
};

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<ParsedVersion> parse(std::string_view text) {
    ParsedVersion parsed;
    // Cut before the dash search, so a dash inside build metadata ("2.0.0+a-b") does not mark a
    // pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos)
        text = text.substr(0, plus);
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        text = text.substr(0, dash);
        parsed.preRelease = true;
    }
    text = trim(text);
    if (text.empty()) return std::nullopt;
    while (true) {
        const auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        // Rejects "1..2", ".1" and also "1.", whose trailing dot leaves an empty text for the next
        // round.
        if (part.empty()) return std::nullopt;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        while (!part.empty() && part.front() == '0')
            part.remove_prefix(1);
        parsed.parts.emplace_back(part);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parsed;
}

// <0, 0 or >0 as a's numbers are below, equal to or above b's.
int compareNumbers(const ParsedVersion& a, const ParsedVersion& b) {
    const std::size_t n = std::max(a.parts.size(), b.parts.size());
    // Matches how parse stores a 0 part, so 1.2 and 1.2.0 come out equal.
    static const std::string zero;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = i < a.parts.size() ? a.parts[i] : zero;
        const std::string& y = i < b.parts.size() ? b.parts[i] : zero;
        // With no leading zeros the longer number is larger: "10" beats "9", which a plain text
        // compare would reverse. At equal length, text order is numeric order.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        if (const int c = x.compare(y); c != 0) return c;
    }
    return 0;
}

}  // namespace

bool isNewerVersion(std::string_view candidate, std::string_view current) {
    const auto a = parse(candidate);
    const auto b = parse(current);
    if (!a || !b) return false;
    return compareNumbers(*a, *b) > 0;
}

bool supersedesVersion(std::string_view candidate, std::string_view current) {
    const auto a = parse(candidate);
    const auto b = parse(current);
    if (!a || !b) return false;
    const int order = compareNumbers(*a, *b);
    // Tags themselves are not compared, so 1.4.0-rc2 does not supersede 1.4.0-rc1.
    return order > 0 || (order == 0 && b->preRelease && !a->preRelease);
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    const auto x = parse(a);
    const auto y = parse(b);
    if (!x || !y) return std::nullopt;
    return compareNumbers(*x, *y);
}

}  // namespace kelmor
