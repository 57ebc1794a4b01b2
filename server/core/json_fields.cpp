/*
 * Turns single fields of a caller's JSON into typed values with three outcomes: a value, none, or
 * RequestInvalid naming the field. The readers differ on a wrong type: text, ids and truncated
 * integers refuse it, while numbers, money and times read it as none. The text and id readers
 * build on bodyText, and the money and id rules sit in their own check functions, so they also
 * apply to values read elsewhere.
 */
#include "server/core/json_fields.h"

#include "core/rules/money.h"
#include "core/utils/text.h"
#include "server/core/refusals.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace kelmor {

std::optional<std::string> bodyText(const OrderedJson& body, std::string_view key) {
    // On a body that is not an object, find answers end() as well, so an array or a bare number
    // reads as a missing key.
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw RequestInvalid(std::string(key) + " must be a string");
    return it->get<std::string>();
}

std::optional<std::string> bodyTrimmedText(const OrderedJson& body, std::string_view key) {
    std::optional<std::string> text = bodyText(body, key);
    if (!text) return std::nullopt;
    std::string trimmed = trimAscii(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<double> bodyNumber(const OrderedJson& body, std::string_view key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    // The parser never yields these, but a sum that cannot be stored must not get that far.
    if (!std::isfinite(value)) throw RequestInvalid(std::string(key) + " must be finite");
    return value;
}

void checkMoney(double amount, std::string_view what) {
    // NaN compares false with both bounds, so without the finite test it would pass as a valid
    // sum.
    if (!std::isfinite(amount) || amount < 0 || amount > kMaxMoneyAmount) {
        throw RequestInvalid(std::string(what) + " must be a sum from 0 to " +
                             std::to_string(static_cast<std::int64_t>(kMaxMoneyAmount)));
    }
}

std::optional<double> bodyMoney(const OrderedJson& body, std::string_view key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    checkMoney(value, key);
    return value;
}

// Length counts characters, not bytes: "é" is two bytes but adds one, so 128 such letters pass
// with 256 bytes.
bool isRecordId(std::string_view id) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const auto byte = static_cast<unsigned char>(id[i]);
        if (byte < 0x20 || byte == 0x7F) return false;
        // U+0080 to U+009F, the second set of control characters, in UTF-8.
        if (byte == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) < 0xA0)
            return false;
        // Bytes that continue a UTF-8 sequence are part of the character before them.
        if ((byte & 0xC0) != 0x80) ++characters;
    }
    return characters >= 1 && characters <= kMaxRecordIdLength;
}

void checkRecordId(std::string_view id, std::string_view what) {
    if (!isRecordId(id)) {
        throw RequestInvalid(std::string(what) + " must be 1 to " +
                             std::to_string(kMaxRecordIdLength) + " printable characters");
    }
}

std::optional<std::string> bodyRecordId(const OrderedJson& body, std::string_view key) {
    std::optional<std::string> id = bodyText(body, key);
    // Trimming serves only the blank test. The id goes on untrimmed, so " a1 " keeps its spaces.
    if (!id || trimAscii(*id).empty()) return std::nullopt;
    checkRecordId(*id, key);
    return id;
}

std::optional<DateTime> bodyTime(const OrderedJson& body, std::string_view key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    const std::optional<DateTime> parsed = DateTime::tryParseIso(text);
    if (!parsed) return std::nullopt;
    return parsed->toLocal();
}

std::optional<std::int64_t> bodyTruncatedInteger(const OrderedJson& body, std::string_view key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    const auto refusal = [key] { return RequestInvalid(std::string(key) + " must be a number"); };
    if (it->is_number_integer()) {
        // Unsigned values reach beyond the signed range: 9223372036854775808 would turn negative
        // in the conversion below, so it is refused first.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) throw refusal();
        return it->get<std::int64_t>();
    }
    if (!it->is_number_float()) throw refusal();
    const double value = std::trunc(it->get<double>());
    // Converting a real outside the integer range is undefined, so such a value is refused.
    if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18) throw refusal();
    return static_cast<std::int64_t>(value);
}

}  // namespace kelmor
