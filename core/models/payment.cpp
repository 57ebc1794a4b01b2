/*
 * Reads, writes, compares, hashes and prints payments from one field table, in which every entry
 * counts: two copies that differ only in syncedAt are unequal.
 */
#include "core/models/payment.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<Payment> {
    using R = Payment;
    static constexpr std::string_view name = "Payment";
    // Because method is required, a payment without one fails to read instead of keeping the cash
    // initializer. An absent changeAmount is written as null and stays distinct from 0.0.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("deviceId", &R::deviceId),
        record::required("orderId", &R::orderId),
        record::optional("cashierSessionId", &R::cashierSessionId),
        record::required("amount", &R::amount),
        record::required("method", &R::method),
        record::optional("receivedAmount", &R::receivedAmount),
        record::optional("changeAmount", &R::changeAmount),
        record::optional("cardType", &R::cardType),
        record::optional("referenceNumber", &R::referenceNumber),
        record::optional("personName", &R::personName),
        record::optional("debtorId", &R::debtorId),
        record::optional("debtorType", &R::debtorType),
        record::optional("debtDueDate", &R::debtDueDate),
        record::optional("debtNote", &R::debtNote),
        record::required("createdAt", &R::createdAt),
        record::optional("syncedAt", &R::syncedAt),
    };
};

KELMOR_RECORD_FUNCTIONS(Payment)

}  // namespace kelmor
