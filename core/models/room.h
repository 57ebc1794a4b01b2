// A room or hall of the branch, with the prices that seating in it adds.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelmor {

struct Room {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::int64_t capacity = 0;  // guests
    std::int64_t displayOrder = 0;
    bool active = true;
    double serviceFeePercent = 0.0;
    double fixedPrice = 0.0;
    double hourlyPrice = 0.0;
    std::optional<std::string> parentRoomId;  // set when the room is part of another
    DateTime createdAt;
    DateTime updatedAt;
    std::optional<DateTime> syncedAt;

    // Throws DecodingError; keys the schema does not name are ignored.
    static Room fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null; throws EncodingError when a price
    // is NaN or infinite.
    OrderedJson toJson() const;
    // "Room(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const Room& other) const;
};

void to_json(OrderedJson& json, const Room& value);
void from_json(const OrderedJson& json, Room& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::Room> {
    std::size_t operator()(const kelmor::Room& v) const { return v.hashCode(); }
};
