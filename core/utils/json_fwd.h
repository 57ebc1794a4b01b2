// The JSON type of the system's own JSON (records, payloads, stored JSON), declared without
// the full nlohmann header so that record headers stay cheap to include. Key order is kept.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kelmor {

using OrderedJson = nlohmann::ordered_json;

}  // namespace kelmor
