// Reading the head of an HTTP/1.1 message in tests: the header fields after the first line,
// and a field by name with the letter case ignored.
#pragma once

#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::test {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The "Name: value" lines after the first line of `head` (which ends before the blank line),
// values without their leading blanks; lines without a colon are skipped.
inline HeaderFields parseHeaderFields(std::string_view head) {
    HeaderFields out;
    std::size_t lineEnd = head.find("\r\n");
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line = head.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return out;
}

inline std::optional<std::string> findHeaderField(const HeaderFields& fields,
                                                  std::string_view name) {
    for (const auto& [n, v] : fields) {
        if (qstrnicmp(n.data(), static_cast<qsizetype>(n.size()), name.data(),
                      static_cast<qsizetype>(name.size())) == 0) {
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace kelmor::test
