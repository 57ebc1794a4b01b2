/*
 * Keeps HTTP header fields in a plain vector and finds them by linear scan, comparing names
 * through equalsIgnoreCase so that the stored spelling stays untouched. Duplicates made by add
 * remain until set or remove drops them.
 */
#include "server/rest/http_headers.h"

#include <algorithm>

namespace kelmor {

namespace {
// Folds only A to Z, whatever the locale; bytes of UTF-8 sequences pass through unchanged.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
    return out;
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (equalsIgnoreCase(n, name)) return v;
    }
    return std::nullopt;
}

void HttpHeaders::set(std::string name, std::string value) {
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
    if (it == fields_.end()) {
        fields_.emplace_back(std::move(name), std::move(value));
        return;
    }
    // The first match keeps its place and spelling: with A: 1, B: 2, a: 3, setting "a" to 9 leaves
    // A: 9, B: 2.
    it->second = std::move(value);
    fields_.erase(std::remove_if(std::next(it), fields_.end(),
                                 [&](const Field& f) { return equalsIgnoreCase(f.first, name); }),
                  fields_.end());
}

// The name must not view a stored field, since remove_if moves strings while still comparing.
void HttpHeaders::remove(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return equalsIgnoreCase(f.first, name); }),
                  fields_.end());
}

}  // namespace kelmor
