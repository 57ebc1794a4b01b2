// Upper-case wire words of enumerations that the cloud, the branch settings or the money
// records spell differently from record JSON ("REVENUE_WITHDRAWAL" for revenueWithdrawal).
// One table per enumeration, beside its KELMOR_ENUM, checked to have one word per member.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/utils/text.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kelmor {

// Specialised by KELMOR_ENUM_WIRE_WORDS: `words`, indexed like EnumTraits<E>::names.
template <class E> struct EnumWireWords;

#define KELMOR_ENUM_WIRE_WORDS(Name, ...)                                                          \
    template <> struct EnumWireWords<Name> {                                                       \
        static constexpr auto words = std::to_array<std::string_view>({__VA_ARGS__});              \
        static_assert(words.size() == EnumTraits<Name>::names.size(),                              \
                      "one wire word per member of " #Name);                                       \
    }

template <class E> constexpr std::string_view wireWord(E value) {
    const auto index = static_cast<std::size_t>(value);
    const auto& words = EnumWireWords<E>::words;
    return index < words.size() ? words[index] : std::string_view{};
}

// The member whose wire word is exactly `word` (already in upper case), if any.
template <class E> constexpr std::optional<E> enumFromWireWord(std::string_view word) {
    const auto& words = EnumWireWords<E>::words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word) return static_cast<E>(i);
    }
    return std::nullopt;
}

// The member whose wire word equals `text` in any letter case, if any.
template <class E> std::optional<E> enumFromWireText(std::string_view text) {
    return enumFromWireWord<E>(asciiUpper(text));
}

// The lenient reading of the money records and settings: any letter case, and `fallback` for
// absent text or a word that names no member.
template <class E> E parseWireText(std::optional<std::string_view> text, E fallback) {
    if (!text) return fallback;
    return enumFromWireText<E>(*text).value_or(fallback);
}

}  // namespace kelmor
