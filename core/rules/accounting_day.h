// The accounting day a cashier session belongs to: a session opened after the branch's end of
// day counts for the next calendar date.
#pragma once

#include "core/utils/date_time.h"

#include <optional>
#include <string_view>

namespace kelmor {

struct AccountingDayEnd {
    int hour = 23;   // 0..23
    int minute = 0;  // 0..59

    bool operator==(const AccountingDayEnd&) const = default;

    // "H:M" with decimal hour and minute; text after a second ":" is ignored. Absent text,
    // fewer than two parts, a part that is not an integer or a value out of range give the
    // default 23:00. Never fails.
    static AccountingDayEnd parse(std::optional<std::string_view> text);
};

// Local midnight of the accounting date of `moment`: its own local date when its local hour
// and minute are not past `end`, else the next calendar date. Seconds are not looked at.
DateTime accountingDayFor(const DateTime& moment, const AccountingDayEnd& end);

}  // namespace kelmor
