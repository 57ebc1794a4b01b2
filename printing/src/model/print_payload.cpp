/*
 * Builds and compares payloads that share one immutable JSON object.
 */
#include "printing/src/model/print_payload.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace kelmor {

namespace {

// Default payloads all point to this one object, created on first use.
const std::shared_ptr<const OrderedJson>& emptyObject() {
    static const auto empty = std::make_shared<const OrderedJson>(OrderedJson::object());
    return empty;
}

}  // namespace

PrintPayload::PrintPayload() : json_(emptyObject()) {}

PrintPayload::PrintPayload(OrderedJson object) {
    if (!object.is_object()) throw std::invalid_argument("a print payload must be a JSON object");
    json_ = std::make_shared<const OrderedJson>(std::move(object));
}

bool PrintPayload::operator==(const PrintPayload& other) const {
    // Copies sharing a document compare equal by pointer, without walking the JSON.
    return json_ == other.json_ || *json_ == *other.json_;
}

}  // namespace kelmor
