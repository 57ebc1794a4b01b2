/*
 * Turns a stored payment into its create body. The session check comes first and throws before
 * anything is built; then the common fields are copied, and the four debtor fields are added only
 * for a debt payment. The amount is passed on as stored.
 */
#include "sync_engine/src/mappers/payment_write_mapper.h"

#include "core/utils/text.h"
#include "sync_engine/src/mappers/cloud_wire_words.h"
#include "sync_engine/src/mappers/missing_cloud_context.h"

namespace kelmor {

CreatePaymentRequest PaymentWriteMapper::toCreateRequest(const Payment& payment,
                                                         std::string_view cashierSessionId) {
    // Spaces alone count as no session; an id with text in it is sent untrimmed.
    if (trimWhitespace(cashierSessionId).empty()) {
        throw MissingCloudContext("Payment " + payment.id +
                                  " has no cashier session; the cloud books a payment only to one");
    }
    CreatePaymentRequest request{
        .id = payment.id,
        .orderId = payment.orderId,
        .cashierSessionId = std::string(cashierSessionId),
        .method = std::string(paymentTypeToWire(payment.method)),
        .amount = payment.amount,
        .referenceNumber = payment.referenceNumber,
        .createdAt = payment.createdAt,
    };
    if (payment.method == PaymentType::debt) {
        request.debtorId = payment.debtorId;
        request.debtorType = payment.debtorType;
        request.debtDueDate = payment.debtDueDate;
        request.debtNote = payment.debtNote;
    }
    return request;
}

}  // namespace kelmor
