/*
 * Reads single keys of a JSON object into C++ values for the DTO readers. The accessors share one
 * pattern: `find` turns an absent or null key into a null pointer, which then means an error, an
 * empty result or a fallback depending on the accessor, and a present value is read with its key
 * at hand for the error path. The variants ending in "Or" build on the optional ones, so a
 * fallback never hides a value of the wrong kind.
 */
#include "api_client/src/models/dto_fields_p.h"

#include "core/models/money_json.h"

namespace kelmor::dto {

namespace {

using money_json::atKey;

// Integers and fractions both count as numbers; a quoted number is text.
bool hasKind(const OrderedJson& value, Kind kind) {
    switch (kind) {
        case Kind::text: return value.is_string();
        case Kind::number: return value.is_number();
        case Kind::flag: return value.is_boolean();
        case Kind::array: return value.is_array();
    }
    return false;
}

// Phrased to fit the "expected" part of the error that `fail` raises.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::text: return "a string";
        case Kind::number: return "a number";
        case Kind::flag: return "true or false";
        case Kind::array: return "an array";
    }
    return "a value";
}

}  // namespace

// Only a reference is kept, so the object must outlive the reader; a temporary would leave it
// dangling.
Fields::Fields(const OrderedJson& object, std::string_view record) : object_(object) {
    if (!object.is_object()) {
        throw DecodingError(std::string(record) + " must be a JSON object, got " +
                            std::string(json::typeName(object)));
    }
}

void Fields::fail(std::string_view key, std::string_view expected, const OrderedJson& value) {
    try {
        json::throwWrongType(key, expected, value);
    } catch (DecodingError& e) {
        // The error is caught by reference and rethrown with a bare `throw`, so the added path
        // stays on the same exception.
        e.prependPath(key);
        throw;
    }
}

// Does not return, which is why callers may dereference their pointer right after the null test.
void Fields::missing(std::string_view key) {
    try {
        json::throwMissing(key);
    } catch (DecodingError& e) {
        e.prependPath(key);
        throw;
    }
}

std::string Fields::text(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) missing(key);
    return atKey(key, [&] { return json::readText(*value, key); });
}

std::optional<std::string> Fields::optionalText(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) return std::nullopt;
    return atKey(key, [&] { return json::readText(*value, key); });
}

std::string Fields::textOr(std::string_view key, std::string fallback) const {
    // The fallback covers an absent or null key only.
    return optionalText(key).value_or(std::move(fallback));
}

std::int64_t Fields::integer(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) missing(key);
    return atKey(key, [&] { return json::readInteger(*value, key); });
}

std::optional<std::int64_t> Fields::optionalInteger(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) return std::nullopt;
    return atKey(key, [&] { return json::readInteger(*value, key); });
}

std::int64_t Fields::integerOr(std::string_view key, std::int64_t fallback) const {
    // A key present with the value 0 stays 0 and does not take the fallback.
    return optionalInteger(key).value_or(fallback);
}

double Fields::real(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) missing(key);
    return atKey(key, [&] { return json::readAmount(*value, key); });
}

std::optional<double> Fields::optionalReal(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) return std::nullopt;
    return atKey(key, [&] { return json::readAmount(*value, key); });
}

double Fields::realOr(std::string_view key, double fallback) const {
    return optionalReal(key).value_or(fallback);
}

bool Fields::flagOr(std::string_view key, bool fallback) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) return fallback;
    return atKey(key, [&] { return json::readFlag(*value, key); });
}

// An absent or null key passes, so a key can be checked without becoming required.
void Fields::check(std::string_view key, Kind kind) const {
    const OrderedJson* value = find(key);
    if (value != nullptr && !hasKind(*value, kind)) fail(key, kindName(kind), *value);
}

// The most forgiving of the time readers: for a number or for text such as "soon" it gives none,
// where strictTime throws for both.
std::optional<DateTime> Fields::lenientTime(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    // Borrows the string without a copy; the is_string test above must come first, since get_ref
    // throws on another kind.
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return DateTime::tryParseIso(text);
}

DateTime Fields::strictTime(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) missing(key);
    return atKey(key, [&] { return json::readDateTime(*value, key); });
}

std::optional<DateTime> Fields::optionalStrictTime(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) return std::nullopt;
    return atKey(key, [&] { return json::readDateTime(*value, key); });
}

// Stands between the other two: a number fails the read, but text that is no time gives none.
std::optional<DateTime> Fields::textTime(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) fail(key, "a string", *value);
    return DateTime::tryParseIso(value->get_ref<const std::string&>());
}

// An absent or null key gives an empty list, the same result as an empty array.
std::vector<std::string> Fields::texts(std::string_view key) const {
    std::vector<std::string> out;
    const OrderedJson* value = find(key);
    if (value == nullptr) return out;
    if (!value->is_array()) fail(key, "an array", *value);
    for (const OrderedJson& element : *value) {
        if (!element.is_string()) {
            // Every earlier element was added, so the size of `out` is the index of this one: for
            // ["a", 5] the error names "[1]" after the key. A null element fails as well.
            fail(std::string(key) + "[" + std::to_string(out.size()) + "]", "a string", element);
        }
        out.push_back(element.get<std::string>());
    }
    return out;
}

}  // namespace kelmor::dto
