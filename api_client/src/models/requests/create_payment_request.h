// The body that records one payment of an order in the cloud. The debtor keys belong to debt
// payments only; the mapper leaves them out for every other method.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>

namespace kelmor {

struct CreatePaymentRequest {
    std::string id;
    std::string orderId;
    std::string cashierSessionId;
    std::string method;  // cloud wire word
    double amount = 0.0;
    std::optional<std::string> referenceNumber;
    DateTime createdAt;
    std::optional<std::string> debtorId;
    std::optional<std::string> debtorType;   // as stored on the payment
    std::optional<std::string> debtDueDate;  // as stored on the payment
    std::optional<std::string> debtNote;

    OrderedJson toJson() const;
};

}  // namespace kelmor
