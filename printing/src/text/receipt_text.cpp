/*
 * Formats payload values as text for paper. The two money overloads share one rounding and
 * grouping, and number and money both print whole values through wholeDigits. isoDateTime and
 * isoClockTime only lay out the fields that writtenDateTime finds, so a change to how dates are
 * read belongs there.
 */
#include "printing/src/text/receipt_text.h"

#include "core/utils/json_text.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace kelmor::receipt_text {

namespace {

// Appends to one string while recursing, so {"a": [1, "x"]} becomes "{a: [1, x]}". Strings are
// copied byte for byte; dump() would quote them and throw on invalid UTF-8. It is left for
// numbers, booleans and null.
void appendTextForm(std::string& out, const OrderedJson& value) {
    switch (value.type()) {
        case OrderedJson::value_t::string: out += value.get_ref<const std::string&>(); return;
        case OrderedJson::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, entry] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += key;
                out += ": ";
                appendTextForm(out, entry);
            }
            out += '}';
            return;
        }
        case OrderedJson::value_t::array: {
            out += '[';
            bool first = true;
            for (const OrderedJson& entry : value) {
                if (!first) out += ", ";
                first = false;
                appendTextForm(out, entry);
            }
            out += ']';
            return;
        }
        default: out += value.dump(); return;
    }
}

// The decimal digits of a non-negative whole double, exact at any magnitude.
std::string wholeDigits(double whole) {
    // The largest double has 309 digits before the point, so sign and terminator fit as well.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", whole);
    return buffer;
}

std::string twoDigits(int value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

}  // namespace

std::string textForm(const OrderedJson& value) {
    std::string out;
    appendTextForm(out, value);
    return out;
}

std::string money(double amount) {
    if (!std::isfinite(amount)) return "0";
    // The sign is taken off first so that it does not count as a digit when grouping.
    const std::string digits = wholeDigits(std::round(std::fabs(amount)));
    std::string out;
    if (amount < 0) out += '-';
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A blank goes in where the number of digits left is a multiple of three: the 7 digits of
        // 1234568 get one before index 1 and one before index 4, giving "1 234 568".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

std::string money(const OrderedJson& value) {
    return value.is_number() ? money(value.get<double>()) : "0";
}

std::string number(double value, int fractionDigits) {
    if (!std::isfinite(value)) return formatAmount(value);
    // A whole value ignores `fractionDigits`: 12 with 2 gives "12". Adding 0.0 turns a negative
    // zero into a plain one, which would otherwise print as "-0".
    if (value == std::trunc(value)) return wholeDigits(value + 0.0);
    // Scaling first makes a half at the last digit round away from zero, as money does, instead
    // of to the nearest even digit of the binary value.
    const double scale = std::pow(10.0, fractionDigits);
    double rounded = value;
    // 0.125 with 2 scales to 12.5, rounds to 13 and prints "0.13", where formatting it directly
    // gives "0.12". If scaling overflows, the value is formatted unrounded.
    if (const double scaled = value * scale; std::isfinite(scaled))
        rounded = std::round(scaled) / scale;
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.*f", fractionDigits, rounded);
    return buffer;
}

std::optional<DateTimeFields> writtenDateTime(std::string_view text) {
    // Read as UTC, a text's own wall-clock fields come back unchanged: no zone rules apply.
    const std::string written(text);
    // The second suffix serves a date alone: "2025-03-07" becomes "2025-03-07T00:00Z".
    for (const char* zone : {"Z", "T00:00Z"}) {
        if (const auto asUtc = DateTime::tryParseIso(written + zone)) return fieldsOf(*asUtc);
    }
    // The text names its own zone: read its fields without it.
    const auto zoned = DateTime::tryParseIso(text);
    if (!zoned) return std::nullopt;
    // The last such character starts the zone, as the date has hyphens of its own.
    // "2025-03-07T09:05+05:00" is cut to "2025-03-07T09:05" and read again as UTC, which keeps
    // 09:05. Blanks before the zone are dropped too.
    std::string_view fields = text.substr(0, text.find_last_of("Zz+-"));
    while (!fields.empty() && fields.back() == ' ')
        fields.remove_suffix(1);
    if (const auto asUtc = DateTime::tryParseIso(std::string(fields) + "Z"))
        return fieldsOf(*asUtc);
    return fieldsOf(*zoned);
}

std::optional<std::string> isoDateTime(std::string_view text) {
    const auto f = writtenDateTime(text);
    if (!f) return std::nullopt;
    return std::to_string(f->year) + "." + twoDigits(f->month) + "." + twoDigits(f->day) + " " +
           twoDigits(f->hour) + ":" + twoDigits(f->minute);
}

std::optional<std::string> isoClockTime(std::string_view text) {
    const auto f = writtenDateTime(text);
    if (!f) return std::nullopt;
    return twoDigits(f->hour) + ":" + twoDigits(f->minute);
}

}  // namespace kelmor::receipt_text
