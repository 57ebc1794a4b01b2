#include "core/rules/reservation_rules.h"

#include <QString>

#include <charconv>
#include <cstddef>
#include <limits>

namespace kelmor {

namespace {

constexpr std::int64_t kStandardHoldMinutes = 120;
constexpr std::int64_t kPastToleranceMicros = 5LL * 60 * 1'000'000;

std::optional<std::size_t> statusIndex(std::string_view status) {
    for (std::size_t i = 0; i < reservationStatuses.size(); ++i) {
        if (reservationStatuses[i] == status) return i;
    }
    return std::nullopt;
}

// Row: current status, column: wanted status, both in the order of reservationStatuses.
// The diagonal is handled before the table is consulted.
constexpr bool kAllowed[7][7] = {
    // pending confirmed arrived seated completed cancelled no-show
    {false, true, true, true, true, true, true},        // pending
    {false, false, true, true, true, true, true},       // confirmed
    {false, false, false, true, true, true, false},     // arrived
    {false, false, false, false, true, true, false},    // seated
    {false, false, false, false, false, false, false},  // completed
    {false, false, false, false, false, false, false},  // cancelled
    {false, false, false, false, false, false, false},  // no-show
};

// A decimal integer with an optional sign, or 0. Values beyond the 32-bit range are no
// clock time either, and would carry the date out of what a DateTime can hold.
std::int64_t timePiece(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::int32_t value = 0;
    const char* end = piece.data() + piece.size();
    const auto [ptr, ec] = std::from_chars(piece.data(), end, value);
    if (piece.empty() || ec != std::errc() || ptr != end) return 0;
    return value;
}

}  // namespace

bool reservationStatusIsTerminal(std::string_view status) {
    return status == "completed" || status == "cancelled" || status == "no-show";
}

bool reservationCanTransitionTo(std::string_view current, std::string_view wanted) {
    const auto from = statusIndex(current);
    const auto to = statusIndex(wanted);
    if (!from || !to) return false;
    if (*from == *to) return true;
    return kAllowed[*from][*to];
}

std::chrono::minutes reservationHoldWindow(std::optional<std::int64_t> durationMinutes) {
    if (durationMinutes && *durationMinutes > 0) return std::chrono::minutes(*durationMinutes);
    return std::chrono::minutes(kStandardHoldMinutes);
}

bool reservationIsInPast(const DateTime& now, const DateTime& bookedAt) {
    return bookedAt.micros < now.micros - kPastToleranceMicros;
}

DateTime reservationMoment(const DateTime& date, std::string_view time) {
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    const std::size_t colon = time.find(':');
    if (colon != std::string_view::npos && time.find(':', colon + 1) == std::string_view::npos) {
        hour = timePiece(time.substr(0, colon));
        minute = timePiece(time.substr(colon + 1));
    }
    // Roll the wall-clock time over into whole days here and let the day overflow be resolved
    // by the calendar, so that a daylight-saving change on the way does not shift the hour.
    const std::int64_t minutes = hour * 60 + minute;
    std::int64_t days = minutes / 1440;
    std::int64_t minuteOfDay = minutes % 1440;
    if (minuteOfDay < 0) {
        minuteOfDay += 1440;
        --days;
    }
    DateTimeFields fields = fieldsOf(date);
    fields.day += static_cast<int>(days);
    fields.hour = static_cast<int>(minuteOfDay / 60);
    fields.minute = static_cast<int>(minuteOfDay % 60);
    fields.second = 0;
    fields.microsecond = 0;
    return dateTimeFromFields(fields, /*utc=*/false);
}

std::string tablePlaceName(const std::optional<std::string>& label, std::int64_t number) {
    if (label) {
        // QString::trimmed also removes Unicode white space (no-break spaces typed on tablets).
        const QString trimmed = QString::fromStdString(*label).trimmed();
        if (!trimmed.isEmpty()) return trimmed.toStdString();
    }
    return "Stol " + std::to_string(number);
}

}  // namespace kelmor
