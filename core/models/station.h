// A kitchen station of the branch as the cloud defines it.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelmor {

struct Station {
    std::string id;
    std::string name;
    std::int64_t displayOrder = 0;
    std::optional<std::string> color;  // as the cloud gives it
    bool active = true;
    DateTime createdAt;
    DateTime updatedAt;
    std::optional<DateTime> syncedAt;

    // Throws DecodingError; keys the schema does not name are ignored.
    static Station fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null.
    OrderedJson toJson() const;
    // "Station(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const Station& other) const;
};

void to_json(OrderedJson& json, const Station& value);
void from_json(const OrderedJson& json, Station& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::Station> {
    std::size_t operator()(const kelmor::Station& v) const { return v.hashCode(); }
};
