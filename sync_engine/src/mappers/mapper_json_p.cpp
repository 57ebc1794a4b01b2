/*
 * Reads one key of a JSON object at a time, in two steps: json::find looks the key up, and a
 * reader from json_values converts what it found. A null pointer from find is the single sign of
 * "no value": the optional readers turn it into nullopt, the required ones into an error. The kind
 * of the value is judged only after that.
 */
#include "sync_engine/src/mappers/mapper_json_p.h"

#include "core/utils/json_values.h"

namespace kelmor::mapper_json {

std::optional<std::string> optionalText(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr) return std::nullopt;
    return json::readText(*value, key);
}

// Does not throw for a wrong kind: a number 5 gives none here, where optionalText leaves it to
// readText. A caller can so answer a missing, empty or non-text value with one error of its own.
std::optional<std::string> nonEmptyText(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<bool> optionalFlag(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr) return std::nullopt;
    return json::readFlag(*value, key);
}

std::optional<double> optionalNumber(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr) return std::nullopt;
    return json::readAmount(*value, key);
}

std::optional<std::int64_t> optionalTruncated(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr) return std::nullopt;
    return json::readInteger(*value, key);
}

std::optional<std::int64_t> optionalWholeNumber(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr) return std::nullopt;
    // The kind is tested first because readInteger alone, as optionalTruncated uses it, would cut
    // 2.7 to 2.
    if (!value->is_number_integer()) json::throwWrongType(key, "an integer", *value);
    return json::readInteger(*value, key);
}

std::string requiredText(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    // throwMissing must not return, as the next line dereferences the pointer.
    if (value == nullptr) json::throwMissing(key);
    return json::readText(*value, key);
}

DateTime requiredLocalTime(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr) json::throwMissing(key);
    return json::readDateTime(*value, key).toLocal();
}

std::optional<DateTime> optionalLocalTime(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr) return std::nullopt;
    return json::readDateTime(*value, key).toLocal();
}

}  // namespace kelmor::mapper_json
