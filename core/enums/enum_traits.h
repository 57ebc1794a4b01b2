// One table of names per enumeration. `KELMOR_ENUM(OrderType, dineIn, takeaway)` declares the
// enumeration and its names at once, so members and names cannot drift apart. In record JSON a
// member is spelled by its own name; its text form is "OrderType.dineIn". Wire words of the
// cloud or of the money records are separate tables where they are used.
#pragma once

#include "core/utils/decoding_error.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

// Specialised by KELMOR_ENUM: `typeName` ("OrderType") and `names`, the member names in
// declaration order (index = underlying value).
template <class E> struct EnumTraits;

namespace enum_detail {

constexpr std::size_t countNames(std::string_view list) {
    std::size_t n = 1;
    for (const char c : list)
        n += c == ',' ? 1 : 0;
    return n;
}

constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// Splits the stringised member list "a, b, c" into its names.
template <std::size_t N>
constexpr std::array<std::string_view, N> splitNames(std::string_view list) {
    std::array<std::string_view, N> out{};
    std::size_t begin = 0;
    for (std::size_t i = 0; i < N; ++i) {
        std::size_t end = list.find(',', begin);
        if (end == std::string_view::npos) end = list.size();
        std::size_t b = begin;
        std::size_t e = end;
        while (b < e && isBlank(list[b]))
            ++b;
        while (e > b && isBlank(list[e - 1]))
            --e;
        out[i] = list.substr(b, e - b);
        begin = end + 1;
    }
    return out;
}

}  // namespace enum_detail

// Declares `enum class Name { members... }` and its EnumTraits. Use inside namespace kelmor;
// members take the default values 0, 1, 2, ... (no explicit values).
#define KELMOR_ENUM(Name, ...)                                                                     \
    enum class Name { __VA_ARGS__ };                                                               \
    template <> struct EnumTraits<Name> {                                                          \
        static constexpr std::string_view typeName = #Name;                                        \
        static constexpr auto names =                                                              \
            ::kelmor::enum_detail::splitNames<::kelmor::enum_detail::countNames(#__VA_ARGS__)>(    \
                #__VA_ARGS__);                                                                     \
    }

// The member's name: its JSON name in record JSON ("paymentWaiting").
template <class E> constexpr std::string_view enumName(E value) {
    const auto index = static_cast<std::size_t>(value);
    return index < EnumTraits<E>::names.size() ? EnumTraits<E>::names[index] : std::string_view{};
}

// The text form of log lines and record texts: "OrderStatus.paymentWaiting".
template <class E> std::string enumText(E value) {
    std::string out(EnumTraits<E>::typeName);
    out += '.';
    out += enumName(value);
    return out;
}

// Every member in declaration order.
template <class E> constexpr auto enumValues() {
    std::array<E, EnumTraits<E>::names.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<E>(i);
    return out;
}

// The member whose name is exactly `name` (case-sensitive), if any.
template <class E> constexpr std::optional<E> enumFromName(std::string_view name) {
    const auto& names = EnumTraits<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

// "dineIn, takeaway, delivery, kiosk".
template <class E> std::string enumSupportedValues() {
    std::string out;
    for (const std::string_view name : EnumTraits<E>::names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// "`DINE_IN` is not one of the supported values: dineIn, takeaway, delivery, kiosk".
template <class E> std::string enumUnknownValueMessage(std::string_view valueText) {
    std::string out = "`";
    out += valueText;
    out += "` is not one of the supported values: ";
    out += enumSupportedValues<E>();
    return out;
}

// "A value must be provided. Supported values: dineIn, takeaway, delivery, kiosk".
template <class E> std::string enumMissingValueMessage() {
    return "A value must be provided. Supported values: " + enumSupportedValues<E>();
}

// The member named `name`; DecodingError with the unknown-value message otherwise.
template <class E> E parseEnum(std::string_view name) {
    if (const auto value = enumFromName<E>(name)) return *value;
    throw DecodingError(enumUnknownValueMessage<E>(name));
}

}  // namespace kelmor
