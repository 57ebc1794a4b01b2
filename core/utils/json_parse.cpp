#include "core/utils/json_parse.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace kelmor {

namespace {
constexpr const char* kTooDeep = "nesting too deep";
}  // namespace

bool nestedDeeperThan(std::string_view text, int maxDepth) {
    int depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        switch (c) {
            case '"':
                // Skip the string: to its closing quote, stepping over escaped characters.
                while (p < end) {
                    const void* stop = std::memchr(p, '"', static_cast<std::size_t>(end - p));
                    if (stop == nullptr) return false;
                    const char* quote = static_cast<const char*>(stop);
                    std::size_t backslashes = 0;
                    for (const char* b = quote; b > p && b[-1] == '\\'; --b)
                        ++backslashes;
                    p = quote + 1;
                    if (backslashes % 2 == 0) break;
                }
                break;
            case '{':
            case '[':
                if (++depth > maxDepth) return true;
                break;
            case '}':
            case ']': --depth; break;
            default: break;
        }
    }
    return false;
}

OrderedJson parseJson(std::string_view text) {
    if (nestedDeeperThan(text)) throw JsonSyntaxError(kTooDeep);
    try {
        return OrderedJson::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw JsonSyntaxError(e.what());
    }
}

OrderedJson parseJsonOrDiscarded(std::string_view text) {
    if (nestedDeeperThan(text)) return OrderedJson(OrderedJson::value_t::discarded);
    return OrderedJson::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace kelmor
