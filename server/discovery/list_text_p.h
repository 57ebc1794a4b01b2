// The log form of a list of texts: "[a, b]".
#pragma once

#include <string>
#include <vector>

namespace kelmor {

inline std::string listText(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out + "]";
}

}  // namespace kelmor
