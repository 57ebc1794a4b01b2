// The bodies of the single-field order changes the cloud takes one at a time: the note, the
// label and the guest count, each an object of exactly one key.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmor {

struct UpdateOrderNotesRequest {
    std::string notes;  // "" clears the note

    OrderedJson toJson() const;
};

struct UpdateOrderLabelRequest {
    std::optional<std::string> label;

    // {"label": null} clears the label: the key is always written.
    OrderedJson toJson() const;
};

struct UpdateOrderGuestsRequest {
    std::int64_t guestCount = 1;

    OrderedJson toJson() const;
};

}  // namespace kelmor
