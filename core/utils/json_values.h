// Readers and writers of single JSON values with the system's decoding rules and messages. The
// record layer (core/models/record.h) builds on them; JSON forms of their own (money records,
// envelopes) can use them directly. Includes the full nlohmann header: include it from .cpp
// files only.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/utils/date_time.h"
#include "core/utils/decoding_error.h"
#include "core/utils/json_fwd.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmor::json {

// "string", "number", "boolean", "object", "array", "null": for messages.
std::string_view typeName(const OrderedJson& value);

// A key counts as missing when it is absent or null.
inline const OrderedJson* find(const OrderedJson& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// `"id" is required but missing or null`.
[[noreturn]] void throwMissing(std::string_view key);
// `"isWeighted" must be true or false, got number`.
[[noreturn]] void throwWrongType(std::string_view key, std::string_view expected,
                                 const OrderedJson& value);

// A JSON string.
std::string readText(const OrderedJson& value, std::string_view key);
// A JSON number, truncated toward zero; outside the signed 64-bit range is an error.
std::int64_t readInteger(const OrderedJson& value, std::string_view key);
// A finite JSON number; an integral one is taken as the same double.
double readAmount(const OrderedJson& value, std::string_view key);
// JSON true or false; numbers and strings are errors.
bool readFlag(const OrderedJson& value, std::string_view key);
// A JSON string read by DateTime::tryParseIso.
DateTime readDateTime(const OrderedJson& value, std::string_view key);

// The member whose name equals the value, with the unknown-value message for anything else
// (another word, another letter case, a number).
template <class E> E readEnum(const OrderedJson& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (const auto member = enumFromName<E>(text)) return *member;
        throw DecodingError(enumUnknownValueMessage<E>(text));
    }
    throw DecodingError(enumUnknownValueMessage<E>(value.dump()));
}

// The amount as a JSON number; EncodingError for NaN and infinities, which have no JSON form.
OrderedJson writeAmount(double value, std::string_view key);

}  // namespace kelmor::json
