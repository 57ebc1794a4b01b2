// The body that tells the cloud a cashier session was closed: the counted cash and what was
// left for the next session. Totals and the variance are the cloud's to work out.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>

namespace kelmor {

struct CloseSessionRequest {
    double actualCash = 0.0;
    std::optional<std::string> notes;
    std::optional<double> leftInDrawer;
    std::optional<DateTime> closedAt;

    OrderedJson toJson() const;
};

}  // namespace kelmor
