#include "api_client/src/path_segment.h"

#include <stdexcept>

namespace kelmor {

std::string pathSegment(std::string_view id) {
    // Encoding cannot help these: "%2E%2E" is ".." again once the URL is normalised, and an
    // empty segment merges with its neighbour.
    if (id.empty() || id == "." || id == "..") {
        throw std::invalid_argument("\"" + std::string(id) + "\" cannot be an id in a URL path");
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    for (const char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace kelmor
