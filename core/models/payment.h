// One payment taken against an order. The four debt fields mean something only for a payment
// of method `debt`; with any other method they are carried but not used.
#pragma once

#include "core/enums/payment_type.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kelmor {

struct Payment {
    std::string id;
    std::string deviceId;
    std::string orderId;
    std::optional<std::string> cashierSessionId;
    double amount = 0.0;
    PaymentType method = PaymentType::cash;
    std::optional<double> receivedAmount;
    std::optional<double> changeAmount;
    std::optional<std::string> cardType;
    std::optional<std::string> referenceNumber;
    std::optional<std::string> personName;
    std::optional<std::string> debtorId;
    // The debt ledger's wire word ("CUSTOMER", "EMPLOYEE"), carried unchecked.
    std::optional<std::string> debtorType;
    // A date text (year-month-day), carried unchecked.
    std::optional<std::string> debtDueDate;
    std::optional<std::string> debtNote;
    DateTime createdAt;
    std::optional<DateTime> syncedAt;

    // Throws DecodingError; keys the schema does not name are ignored.
    static Payment fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null; throws EncodingError for an
    // amount that is NaN or infinite.
    OrderedJson toJson() const;
    // "Payment(id: ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const Payment& other) const;

    // A copy with the changes the callback makes to it:
    // `payment.copyWith([&](Payment& p) { p.cashierSessionId = sessionId; })`.
    template <class Change> Payment copyWith(Change&& change) const {
        Payment copy = *this;
        std::forward<Change>(change)(copy);
        return copy;
    }
    Payment copyWith() const { return *this; }
};

void to_json(OrderedJson& json, const Payment& value);
void from_json(const OrderedJson& json, Payment& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::Payment> {
    std::size_t operator()(const kelmor::Payment& v) const { return v.hashCode(); }
};
