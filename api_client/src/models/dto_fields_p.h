// How the cloud DTO readers take one object apart: a required key absent, null or of another
// JSON kind fails the read; an optional key may be absent or null, but another kind fails too;
// keys the branch does not keep are still held to their kind. Errors carry the key as their
// path. Private to the DTO readers (brings in the full nlohmann header).
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/decoding_error.h"
#include "core/utils/json_values.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::dto {

// Every element of the array read by `read`; an element that is not an object, or one that does
// not read, fails the whole list with the element ("key[2]") in the error's path.
template <class T, class Read>
std::vector<T> readObjects(const OrderedJson& array, std::string_view key, Read read) {
    std::vector<T> out;
    out.reserve(array.size());
    std::size_t index = 0;
    for (const OrderedJson& element : array) {
        const std::string where = std::string(key) + "[" + std::to_string(index++) + "]";
        try {
            if (!element.is_object()) json::throwWrongType(where, "a JSON object", element);
            out.push_back(read(element));
        } catch (DecodingError& e) {
            e.prependPath(where);
            throw;
        }
    }
    return out;
}

enum class Kind { text, number, flag, array };

class Fields {
public:
    // Throws DecodingError unless the value is a JSON object.
    Fields(const OrderedJson& object, std::string_view record);

    // The value, or null when the key is absent or null.
    const OrderedJson* find(std::string_view key) const { return json::find(object_, key); }

    std::string text(std::string_view key) const;
    std::optional<std::string> optionalText(std::string_view key) const;
    std::string textOr(std::string_view key, std::string fallback) const;

    // Numbers cut toward zero.
    std::int64_t integer(std::string_view key) const;
    std::optional<std::int64_t> optionalInteger(std::string_view key) const;
    std::int64_t integerOr(std::string_view key, std::int64_t fallback) const;

    double real(std::string_view key) const;
    std::optional<double> optionalReal(std::string_view key) const;
    double realOr(std::string_view key, double fallback) const;

    bool flagOr(std::string_view key, bool fallback) const;

    // A key read for its kind only.
    void check(std::string_view key, Kind kind) const;

    // A non-empty text that reads as ISO-8601; anything else (a number included) gives none.
    std::optional<DateTime> lenientTime(std::string_view key) const;
    // Text that must read as ISO-8601.
    DateTime strictTime(std::string_view key) const;
    std::optional<DateTime> optionalStrictTime(std::string_view key) const;
    // Text read as ISO-8601, none when it does not read; another kind fails.
    std::optional<DateTime> textTime(std::string_view key) const;

    // Texts of an optional array; a non-text element fails.
    std::vector<std::string> texts(std::string_view key) const;

    // The object elements of an optional array read by `read`, the others dropped; another
    // kind than an array fails.
    template <class T, class Read>
    std::vector<T> objectsDroppingOthers(std::string_view key, Read read) const {
        std::vector<T> out;
        const OrderedJson* value = find(key);
        if (value == nullptr) return out;
        if (!value->is_array()) fail(key, "an array", *value);
        std::size_t index = 0;
        for (const OrderedJson& element : *value) {
            const std::string where = "[" + std::to_string(index++) + "]";
            if (!element.is_object()) continue;
            try {
                out.push_back(read(element));
            } catch (DecodingError& e) {
                e.prependPath(std::string(key) + where);
                throw;
            }
        }
        return out;
    }

private:
    [[noreturn]] static void fail(std::string_view key, std::string_view expected,
                                  const OrderedJson& value);
    [[noreturn]] static void missing(std::string_view key);

    const OrderedJson& object_;
};

}  // namespace kelmor::dto
