// A payment on its way to the cloud.
#pragma once

#include "api_client/src/models/requests/create_payment_request.h"
#include "core/models/payment.h"

#include <string_view>

namespace kelmor {

class PaymentWriteMapper {
public:
    // The debtor keys go only with a debt payment, as stored; any other method sends none of
    // them even when the payment holds some. MissingCloudContext naming the payment when the
    // session id is empty: the cloud books every payment to a cashier session, and the entry
    // waits until one is known.
    static CreatePaymentRequest toCreateRequest(const Payment& payment,
                                                std::string_view cashierSessionId);
};

}  // namespace kelmor
