// The orders a sales report covers: those of one cashier session, or those created in a time
// range [from, to) given in UTC.
#pragma once

#include "core/utils/date_time.h"

#include <optional>
#include <string>

namespace kelmor {

struct ReportScope {
    std::optional<DateTime> from;
    std::optional<DateTime> to;
    std::optional<std::string> sessionId;
    bool operator==(const ReportScope&) const = default;
};

}  // namespace kelmor
