/*
 * Hides secrets in two regex passes over the text: first the credential after a Bearer or Basic
 * scheme, then the value after a key that names a secret. The second pass copies the text between
 * matches unchanged and recognises what the first one already hid.
 */
#include "core/utils/redact.h"

#include <cctype>
#include <regex>

namespace kelmor {

namespace {

// A key naming a secret, its separator (=, :, with optional quotes and spaces), then the value:
// a quoted string or a run up to the next separator.
const std::regex& keyedSecret() {
    static const std::regex pattern(
        R"re(((?:[A-Za-z_\-]*(?:password|passwd|token|secret|api[_\-]?key|private[_\-]?key|authorization)[A-Za-z_\-]*|\bpin(?:[_\-]?code)?\b|\bpwd\b)"?\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s,;&"'}\]]+))re",
        std::regex::icase | std::regex::optimize);
    return pattern;
}

const std::regex& schemeSecret() {
    static const std::regex pattern(R"re(\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=\-]+)re",
                                    std::regex::icase | std::regex::optimize);
    return pattern;
}

bool isScheme(const std::string& word) {
    auto lower = word;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "bearer" || lower == "basic";
}

}  // namespace

std::string redactSecrets(std::string_view text) {
    // This pass has to come first. "Authorization: Bearer abc" becomes "Authorization: Bearer
    // ***"; the keyed pattern then takes just "Bearer" as the value, because a run stops at white
    // space, and on its own would leave "abc" readable.
    std::string out = std::regex_replace(std::string(text), schemeSecret(), "$1 ***");
    std::string result;
    auto begin = std::sregex_iterator(out.begin(), out.end(), keyedSecret());
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const std::string value = m[2].str();
        result.append(out, last, m.position(0) - last);
        result += m[1].str();
        // The quotes are kept, so "token":"abc" turns into "token":"***" and quoted JSON keeps its
        // shape.
        if (!value.empty() && (value.front() == '"' || value.front() == '\''))
            result += std::string(1, value.front()) + "***" + std::string(1, value.front());
        else if (value == "***" || isScheme(value))
            result += value;  // already hidden after its scheme
        else
            result += "***";
        last = m.position(0) + m.length(0);
    }
    result.append(out, last, std::string::npos);
    return result;
}

}  // namespace kelmor
