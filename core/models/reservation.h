// A table booking: the guest, the day and "HH:mm" time, the party size, the booked tables, a
// deposit, a status word and lines ordered ahead. The status is plain text; which words exist
// and which changes are allowed is up to the reservation rules.
#pragma once

#include "core/models/order_item.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

struct Reservation {
    std::string id;
    std::string deviceId;  // the device that created the booking
    std::string customerName;
    std::string customerPhone;
    std::optional<std::string> customerEmail;
    DateTime date;     // only its calendar day (in its own zone kind) counts
    std::string time;  // "HH:mm"
    std::int64_t guestCount = 0;
    std::vector<std::string> tableIds;
    std::int64_t durationMinutes = 120;  // read as given, 0 included; see reservationHoldWindow
    std::optional<std::string> note;
    double depositAmount = 0.0;
    std::string status = "pending";  // any text is accepted here
    std::vector<OrderItem> preOrderItems;
    DateTime createdAt;
    DateTime updatedAt;
    std::optional<DateTime> syncedAt;

    // Throws DecodingError, also for a table id that is not a string or a pre-ordered line that
    // does not read; keys the schema does not name are ignored.
    static Reservation fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null, pre-ordered lines as nested
    // objects; throws EncodingError when an amount is NaN or infinite.
    OrderedJson toJson() const;
    // "Reservation(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const Reservation& other) const;

    // The booked moment as a local time: the day of `date` at `time`; midnight of that day when
    // `time` is not an "H:m" text.
    DateTime reservedAt() const;

    // A copy with the changes the callback makes to it:
    // `r.copyWith([&](Reservation& c) { c.status = "seated"; c.updatedAt = now; })`.
    template <class Change> Reservation copyWith(Change&& change) const {
        Reservation copy = *this;
        std::forward<Change>(change)(copy);
        return copy;
    }
    Reservation copyWith() const { return *this; }
};

void to_json(OrderedJson& json, const Reservation& value);
void from_json(const OrderedJson& json, Reservation& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::Reservation> {
    std::size_t operator()(const kelmor::Reservation& v) const { return v.hashCode(); }
};
