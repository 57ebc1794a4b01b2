/*
 * Builds refusals: the message lives in the base, and optional details are copied once into a
 * constant object that copies of the exception share.
 */
#include "server/core/refusals.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

Refusal::Refusal(std::string message) : message_(std::move(message)) {}

Refusal::Refusal(std::string message, const OrderedJson& details) : Refusal(std::move(message)) {
    // A null JSON stores no object, so details() answers a null pointer.
    if (!details.is_null()) details_ = std::make_shared<const OrderedJson>(details);
}

StaleVersion::StaleVersion(std::string message, std::int64_t expected, std::int64_t actual)
    : Refusal(std::move(message),
              OrderedJson{{"expectedVersion", expected}, {"currentVersion", actual}}),
      expected_(expected), actual_(actual) {}

}  // namespace kelmor
