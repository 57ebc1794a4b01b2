/*
 * Supplies the readers and writers that the money records share for their JSON. The readers look a
 * key up first and differ in what absence means: an error for ids, no value for texts and times,
 * zero for amounts. Times are turned to local on reading and back to UTC on writing, except for
 * plain days.
 */
#include "core/models/money_json.h"

namespace kelmor::money_json {

void requireObject(const OrderedJson& json, std::string_view record) {
    if (!json.is_object()) {
        throw DecodingError(std::string(record) + " must be a JSON object, got " +
                            std::string(json::typeName(json)));
    }
}

std::string readId(const OrderedJson& object, std::string_view key) {
    return atKey(key, [&] {
        const OrderedJson* value = json::find(object, key);
        // throwMissing must not return, because the next line dereferences the pointer.
        if (value == nullptr) json::throwMissing(key);
        return json::readText(*value, key);
    });
}

std::optional<std::string> readOptionalText(const OrderedJson& object, std::string_view key) {
    return atKey(key, [&]() -> std::optional<std::string> {
        const OrderedJson* value = json::find(object, key);
        if (value == nullptr) return std::nullopt;
        return json::readText(*value, key);
    });
}

double readAmountOrZero(const OrderedJson& object, std::string_view key) {
    return atKey(key, [&] {
        const OrderedJson* value = json::find(object, key);
        return value == nullptr ? 0.0 : json::readAmount(*value, key);
    });
}

// Treats a wrong type, an empty text and an unparsable one like a missing key, and leaves the
// fallback to the caller.
std::optional<DateTime> readTime(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    const auto time = DateTime::tryParseIso(text);
    if (!time) return std::nullopt;
    return time->toLocal();
}

std::string writeUtc(const DateTime& time) {
    return time.toUtc().toIsoString();
}

// Builds the day by hand as year, month and day, each padded with zeros: 7 March 2024 gives
// 2024-03-07.
std::string writeDay(const DateTime& time) {
    const DateTimeFields f = fieldsOf(time);
    // The sign is taken off before padding and put back after it, so year -44 becomes -0044 and
    // not 0-44. Widening before the negation keeps it from overflowing.
    std::string year = std::to_string(f.year < 0 ? -static_cast<long long>(f.year) : f.year);
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    if (f.year < 0) year.insert(0, 1, '-');
    std::string out = year;
    out += '-';
    if (f.month < 10) out += '0';
    out += std::to_string(f.month);
    out += '-';
    if (f.day < 10) out += '0';
    out += std::to_string(f.day);
    return out;
}

}  // namespace kelmor::money_json
