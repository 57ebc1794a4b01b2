// Readers of the optional texts that order records and write options carry (ids, names, keys),
// shared by the order write path's sources.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kelmor::orders {

// A present text that is not empty: an empty id names nothing.
inline bool hasText(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// The text, or JSON null when absent.
inline nlohmann::ordered_json textOrNull(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace kelmor::orders
