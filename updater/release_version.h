// One published release of the server, as the release feed lists it.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>

namespace kelmor {

struct ReleaseVersion {
    std::string version;                  // e.g. "1.4.2"; any text the feed gives
    std::optional<DateTime> publishedAt;  // absent or null in the feed: none

    bool operator==(const ReleaseVersion&) const = default;

    // Reads one feed element: "version" must be text, "notesMd" text or null (checked, not
    // kept), "publishedAt" absent, null or ISO-8601 text. Throws DecodingError otherwise.
    static ReleaseVersion fromJson(const OrderedJson& json);
};

}  // namespace kelmor
