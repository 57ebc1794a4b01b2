/*
 * Builds the repayment body, always naming the debtor, sum, method and time, and adding session,
 * employee and note when set.
 */
#include "api_client/src/models/requests/create_debt_repayment_request.h"

#include "api_client/src/models/requests/request_json_p.h"

namespace kelmor {

using namespace request_json;

OrderedJson CreateDebtRepaymentRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    put(out, "id", id);
    put(out, "debtorId", debtorId);
    put(out, "debtorType", debtorType);
    put(out, "amount", amount);
    // Never left out: a caller that does not touch the member sends "CASH".
    put(out, "method", method);
    putIfSet(out, "cashierSessionId", cashierSessionId);
    putIfSet(out, "employeeId", employeeId);
    putIfSet(out, "note", note);
    put(out, "occurredAt", occurredAt);
    return out;
}

}  // namespace kelmor
