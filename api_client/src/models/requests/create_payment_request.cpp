/*
 * Builds the body of one payment, with the reference number and the debt keys present only when
 * set.
 */
#include "api_client/src/models/requests/create_payment_request.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson CreatePaymentRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "id", id);
    put(out, "orderId", orderId);
    put(out, "cashierSessionId", cashierSessionId);
    put(out, "method", method);
    put(out, "amount", amount);
    putIfSet(out, "referenceNumber", referenceNumber);
    put(out, "createdAt", createdAt);
    // The method is not looked at here, so the caller must leave these four unset for payments
    // that are not debts.
    putIfSet(out, "debtorId", debtorId);
    putIfSet(out, "debtorType", debtorType);
    putIfSet(out, "debtDueDate", debtDueDate);
    putIfSet(out, "debtNote", debtNote);
    return out;
}

}  // namespace kelmor
