// One cashier session: one cashier at one device, from the cash counted into the drawer at
// opening to the cash counted out at closing. While open it is stored with every total at 0;
// closing stores the totals of that moment.
#pragma once

#include "core/enums/shift_status.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kelmor {

struct Shift {
    std::string id;
    // "S-20240301-1A2B3C4D" for a session opened at the branch.
    std::string shiftNumber;
    std::string userId;
    std::string userName;
    DateTime startTime;
    std::optional<DateTime> endTime;
    double beginningCash = 0.0;
    std::optional<double> endingCash;
    ShiftStatus status = ShiftStatus::open;
    double totalSales = 0.0;
    std::int64_t totalOrders = 0;
    double cashSales = 0.0;
    double cardSales = 0.0;
    // transfer, payme and click together.
    double transferSales = 0.0;
    // Counts of payments, not of orders.
    std::int64_t cashOrderCount = 0;
    std::int64_t cardOrderCount = 0;
    std::int64_t transferOrderCount = 0;
    double debtSales = 0.0;
    std::int64_t debtOrderCount = 0;
    double aggregatorSales = 0.0;
    std::int64_t aggregatorOrderCount = 0;
    // Debt repayments that went into the drawer, and those paid by card.
    double debtRepaymentsCash = 0.0;
    double debtRepaymentsCard = 0.0;
    double totalDiscount = 0.0;
    std::optional<double> expectedCash;
    std::optional<double> actualCash;
    std::optional<double> variance;
    std::optional<double> leftInDrawer;
    std::optional<std::string> closeNote;
    std::string deviceId;
    // Local midnight of the accounting day; absent for a session taken over from the cloud.
    std::optional<DateTime> accountingDate;
    DateTime createdAt;
    DateTime updatedAt;
    std::optional<DateTime> syncedAt;

    // Throws DecodingError; keys the schema does not name are ignored.
    static Shift fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null; throws EncodingError for an
    // amount that is NaN or infinite.
    OrderedJson toJson() const;
    // "Shift(id: ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const Shift& other) const;

    // A copy with the changes the callback makes to it:
    // `shift.copyWith([](Shift& s) { s.status = ShiftStatus::closed; })`.
    template <class Change> Shift copyWith(Change&& change) const {
        Shift copy = *this;
        std::forward<Change>(change)(copy);
        return copy;
    }
    Shift copyWith() const { return *this; }
};

void to_json(OrderedJson& json, const Shift& value);
void from_json(const OrderedJson& json, Shift& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::Shift> {
    std::size_t operator()(const kelmor::Shift& v) const { return v.hashCode(); }
};
