#include "core/rules/accounting_day.h"

#include "core/utils/text.h"

#include <charconv>
#include <cstdint>

namespace kelmor {

namespace {

// A decimal integer with an optional sign; absent for anything else, including numbers too
// large for 64 bits (which would be out of range anyway).
std::optional<std::int64_t> decimalInteger(std::string_view s) {
    s = trimWhitespace(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

AccountingDayEnd AccountingDayEnd::parse(std::optional<std::string_view> text) {
    if (!text) return {};
    const std::size_t colon = text->find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view minutePart = text->substr(colon + 1);
    minutePart = minutePart.substr(0, minutePart.find(':'));
    const auto hour = decimalInteger(text->substr(0, colon));
    const auto minute = decimalInteger(minutePart);
    if (!hour || !minute) return {};
    if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return {};
    return {static_cast<int>(*hour), static_cast<int>(*minute)};
}

DateTime accountingDayFor(const DateTime& moment, const AccountingDayEnd& end) {
    const DateTimeFields local = fieldsOf(moment.toLocal());
    DateTimeFields midnight;
    midnight.year = local.year;
    midnight.month = local.month;
    midnight.day = local.day;
    if (end.hour * 60 + end.minute < local.hour * 60 + local.minute) {
        // The next calendar date: a day with a daylight-saving change is not 24 hours long,
        // and the C library rolls day 32 over into the next month.
        midnight.day += 1;
    }
    return dateTimeFromFields(midnight, false);
}

}  // namespace kelmor
