// One entry of the debt ledger of a customer or staff member: a sale taken on debt, a
// repayment, a reversal or a deduction from pay. Its JSON is the money-record form
// (money_json.h), the same the cloud's ledger pages use.
#pragma once

#include "core/enums/debt_direction.h"
#include "core/enums/debtor_type.h"
#include "core/utils/clock.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>

namespace kelmor {

struct DebtTransaction {
    std::string id;
    DebtDirection direction = DebtDirection::charge;
    std::optional<std::string> debtorId;
    std::optional<DebtorType> debtorType;
    // Positive; the direction gives the sign.
    double amount = 0.0;
    std::optional<std::string> orderId;
    std::optional<std::string> paymentId;
    // How a repayment was paid ("cash", "card", ...).
    std::optional<std::string> method;
    std::optional<std::string> cashierSessionId;
    std::optional<std::string> employeeId;
    DateTime occurredAt;
    // Only its calendar date counts.
    std::optional<DateTime> dueDate;
    std::optional<std::string> note;

    // Throws DecodingError for a value of the wrong JSON type and for a direction word that
    // names no direction (a missing one is a charge). An unrecognised debtor type reads as a
    // customer; an unreadable or missing occurredAt takes the clock's present time.
    static DebtTransaction fromJson(const OrderedJson& json, const Clock& clock);
    // Keys in declaration order, absent ones left out, dueDate as a day; throws EncodingError
    // for an amount that is NaN or infinite.
    OrderedJson toJson() const;
};

}  // namespace kelmor
