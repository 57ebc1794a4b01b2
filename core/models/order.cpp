/*
 * Gives Order its JSON form, equality, hash and text from one field table, which the record
 * templates walk entry by entry. Lines go through OrderItem's own functions, so a bad unitPrice in
 * the second line is located by items, [1] and unitPrice. A member left out of the table would be
 * lost in JSON and ignored by comparison.
 */
#include "core/models/order.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<Order> {
    using R = Order;
    static constexpr std::string_view name = "Order";
    // Reading stops at the first field that fails in this order. A missing or null status is an
    // error although the member starts as draft, while a missing source stays own and a missing
    // total stays 0.0. An empty items array is accepted.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::optional("orderNumber", &R::orderNumber),
        record::required("deviceId", &R::deviceId),
        record::required("orderType", &R::orderType),
        record::defaulted("source", &R::source),
        record::required("status", &R::status),
        record::required("items", &R::items),
        record::required("createdAt", &R::createdAt),
        record::required("updatedAt", &R::updatedAt),
        record::optional("syncedAt", &R::syncedAt),
        record::optional("tableId", &R::tableId),
        record::optional("reservationId", &R::reservationId),
        record::optional("customerId", &R::customerId),
        record::optional("customerName", &R::customerName),
        record::optional("customerPhone", &R::customerPhone),
        record::optional("customerAddress", &R::customerAddress),
        record::optional("waiterId", &R::waiterId),
        record::optional("note", &R::note),
        record::optional("label", &R::label),
        record::defaulted("subtotal", &R::subtotal),
        record::defaulted("tax", &R::tax),
        record::defaulted("discount", &R::discount),
        record::defaulted("total", &R::total),
        record::defaulted("serviceCharge", &R::serviceCharge),
        record::defaulted("roomCharge", &R::roomCharge),
        record::defaulted("deliveryFee", &R::deliveryFee),
        record::optional("discountType", &R::discountType),
        record::optional("promoCode", &R::promoCode),
        record::optional("approvedBy", &R::approvedBy),
        record::optional("guestCount", &R::guestCount),
        record::optional("cashierSessionId", &R::cashierSessionId),
        record::optional("cloudLsn", &R::cloudLsn),
        record::optional("reconciledAt", &R::reconciledAt),
    };
};

// The generated from_json assigns only after the whole order has been read, so a decoding error
// leaves the target as it was.
KELMOR_RECORD_FUNCTIONS(Order)

}  // namespace kelmor
