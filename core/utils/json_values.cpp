/*
 * Converts single, already parsed JSON values to C++ strings, integers, doubles, flags and times,
 * and a double back to JSON. Each reader checks the JSON type first and refuses a mismatch, so the
 * string "5" is never taken as a number; range, finiteness or format checks follow. Errors name
 * the key in their message but leave the path empty, so a reader of nested values has to add the
 * location with prependPath.
 */
#include "core/utils/json_values.h"

#include "core/utils/encoding_error.h"
#include "core/utils/json_text.h"

#include <cmath>
#include <limits>

namespace kelmor::json {

namespace {

std::string quoted(std::string_view key) {
    std::string out = "\"";
    out += key;
    out += '"';
    return out;
}

[[noreturn]] void throwOutOfRange(std::string_view key, const OrderedJson& value) {
    throw DecodingError(quoted(key) + " is outside the 64-bit integer range: " + value.dump());
}

// 2^63 as a double: every double below it and at or above -2^63 converts without overflow.
constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

std::string_view typeName(const OrderedJson& value) {
    if (value.is_number()) return "number";
    return value.type_name();
}

void throwMissing(std::string_view key) {
    throw DecodingError(quoted(key) + " is required but missing or null");
}

void throwWrongType(std::string_view key, std::string_view expected, const OrderedJson& value) {
    std::string message = quoted(key);
    message += " must be ";
    message += expected;
    message += ", got ";
    message += typeName(value);
    throw DecodingError(message);
}

std::string readText(const OrderedJson& value, std::string_view key) {
    if (!value.is_string()) throwWrongType(key, "a string", value);
    return value.get<std::string>();
}

std::int64_t readInteger(const OrderedJson& value, std::string_view key) {
    switch (value.type()) {
        case OrderedJson::value_t::number_integer: return value.get<std::int64_t>();
        case OrderedJson::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            // Checked before the cast: 9223372036854775807 passes, while 9223372036854775808 would
            // come out negative and is refused.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throwOutOfRange(key, value);
            }
            return static_cast<std::int64_t>(u);
        }
        case OrderedJson::value_t::number_float: {
            // The fraction goes first, so 2.9 gives 2 and -2.9 gives -2. The range test below is
            // written as a negation so that NaN, which fails every comparison, is refused too;
            // -2^63 itself is accepted and 2^63 is not.
            const double t = std::trunc(value.get<double>());
            // Converting a double outside the range is undefined behaviour, not a wrap-around.
            if (!(t >= -kTwoTo63 && t < kTwoTo63)) throwOutOfRange(key, value);
            return static_cast<std::int64_t>(t);
        }
        default: throwWrongType(key, "a number", value);
    }
}

double readAmount(const OrderedJson& value, std::string_view key) {
    if (!value.is_number()) throwWrongType(key, "a number", value);
    // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw DecodingError(quoted(key) + " must be a finite number");
    return d;
}

bool readFlag(const OrderedJson& value, std::string_view key) {
    if (!value.is_boolean()) throwWrongType(key, "true or false", value);
    return value.get<bool>();
}

DateTime readDateTime(const OrderedJson& value, std::string_view key) {
    if (!value.is_string()) throwWrongType(key, "an ISO-8601 date-time string", value);
    const auto& text = value.get_ref<const std::string&>();
    if (const auto t = DateTime::tryParseIso(text)) return *t;
    throw DecodingError(quoted(key) + " is not an ISO-8601 date-time: " + value.dump());
}

OrderedJson writeAmount(double value, std::string_view key) {
    // Refusing here lets the error name the key; encodeJson would find the same number later but
    // could report only its value.
    if (!std::isfinite(value)) {
        throw EncodingError(quoted(key) + " is " + formatAmount(value) + " and has no JSON form");
    }
    // The value stays a floating-point number even when whole, so 12000 is written as 12000.0.
    return OrderedJson(value);
}

}  // namespace kelmor::json
