// The JSON of the money records (cash movements, their types, debt entries, debtor rows),
// which is also what the cloud speaks: absent keys are left out rather than written as null,
// times are written in UTC and read back as local time, enumerations are upper-case wire
// words. Readers fail only on a value of the wrong JSON type and on a wire word that names
// no member: money must never be booked the wrong way round on a guess. Include it from .cpp
// files only (it brings in the full nlohmann header).
#pragma once

#include "core/enums/wire_words.h"
#include "core/utils/date_time.h"
#include "core/utils/decoding_error.h"
#include "core/utils/json_values.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelmor::money_json {

// Runs one read, putting the key in front of the location of any decoding error.
template <class F> auto atKey(std::string_view key, F&& read) {
    try {
        return read();
    } catch (DecodingError& e) {
        e.prependPath(key);
        throw;
    }
}

// Throws DecodingError unless the value is a JSON object; `record` names it in the message.
void requireObject(const OrderedJson& json, std::string_view record);

// A JSON string; missing, null or another type is a decoding error.
std::string readId(const OrderedJson& object, std::string_view key);
// A JSON string, or absent for a missing key or null.
std::optional<std::string> readOptionalText(const OrderedJson& object, std::string_view key);
// A JSON number; missing or null gives 0.
double readAmountOrZero(const OrderedJson& object, std::string_view key);

// A non-empty string that reads as an ISO-8601 date-time, as local time. Anything else
// (missing, null, a number, empty or unreadable text) is absent and never an error.
std::optional<DateTime> readTime(const OrderedJson& object, std::string_view key);

// "`REFUND` is not one of the supported values: DEPOSIT, WITHDRAWAL, REVENUE_WITHDRAWAL".
template <class E> [[noreturn]] void throwUnknownWireWord(std::string_view text) {
    std::string message = "`";
    message += text;
    message += "` is not one of the supported values: ";
    bool first = true;
    for (const std::string_view word : EnumWireWords<E>::words) {
        if (!first) message += ", ";
        message += word;
        first = false;
    }
    throw DecodingError(message);
}

// A wire word in any letter case. Missing or null gives `whenMissing`; a string that names no
// member (the empty one included) or a value that is not a string is a decoding error.
template <class E> E readWireWord(const OrderedJson& object, std::string_view key, E whenMissing) {
    return atKey(key, [&] {
        const OrderedJson* value = json::find(object, key);
        if (value == nullptr) return whenMissing;
        const std::string text = json::readText(*value, key);
        if (const auto member = enumFromWireText<E>(text)) return *member;
        throwUnknownWireWord<E>(text);
    });
}

// "2024-03-01T05:00:00.000Z": the instant in UTC.
std::string writeUtc(const DateTime& time);
// "2024-05-01": the calendar date the value holds in its own zone kind.
std::string writeDay(const DateTime& time);

}  // namespace kelmor::money_json
