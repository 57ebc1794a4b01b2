// A dining table of the floor plan with its live occupation state; the order write path moves
// it between free, occupied and reserved.
#pragma once

#include "core/enums/table_status.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kelmor {

struct RestaurantTable {
    std::string id;
    std::string deviceId;  // tables taken from the cloud carry this server's device id
    std::optional<std::string> roomId;
    std::int64_t number = 0;
    std::optional<std::string> label;  // replaces the number in displays when not blank
    std::string section;               // floor-plan grouping; the room id (or "") for cloud tables
    std::int64_t capacity = 0;
    TableStatus status = TableStatus::free;
    std::optional<std::int64_t> currentGuests;
    std::optional<std::string> currentOrderId;
    std::optional<std::string> waiterName;
    std::optional<DateTime> occupiedAt;
    // Unlike a room's, absent here rather than 0.
    std::optional<double> serviceFeePercent;
    std::optional<double> fixedPrice;
    DateTime createdAt;
    DateTime updatedAt;
    std::optional<DateTime> syncedAt;

    // Throws DecodingError, also for a status other than free, occupied or reserved; keys the
    // schema does not name are ignored.
    static RestaurantTable fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null; throws EncodingError when an
    // amount is NaN or infinite.
    OrderedJson toJson() const;
    // "RestaurantTable(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const RestaurantTable& other) const;

    // The name staff see: the trimmed label, or "Stol <number>" when the label is blank.
    std::string placeName() const;

    // A copy with the changes the callback makes to it:
    // `table.copyWith([](RestaurantTable& t) { t.status = TableStatus::free;
    // t.currentOrderId.reset(); })`.
    template <class Change> RestaurantTable copyWith(Change&& change) const {
        RestaurantTable copy = *this;
        std::forward<Change>(change)(copy);
        return copy;
    }
    RestaurantTable copyWith() const { return *this; }
};

void to_json(OrderedJson& json, const RestaurantTable& value);
void from_json(const OrderedJson& json, RestaurantTable& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::RestaurantTable> {
    std::size_t operator()(const kelmor::RestaurantTable& v) const { return v.hashCode(); }
};
