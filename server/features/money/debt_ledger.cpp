/*
 * Builds one charge entry from a payment and stores it on the caller's connection, so the entry
 * stands or falls with the transaction the caller has open.
 */
#include "server/features/money/debt_ledger.h"

#include "core/enums/debtor_type.h"
#include "core/models/debt_transaction.h"
#include "core/models/payment.h"
#include "core/utils/uuid.h"
#include "local_db/src/dao/debt_transactions_dao.h"

namespace kelmor {

void recordDebtCharge(db::Db& c, const Payment& payment, const DateTime& now) {
    const db::DebtTransactionsDao ledger;
    // The lookup goes by payment id because the charge gets a fresh uuid on every call: its own id
    // could never reveal that this payment was charged before.
    if (ledger.findByPaymentId(c, payment.id)) return;
    std::optional<DateTime> due;
    if (payment.debtDueDate) due = DateTime::tryParseIso(*payment.debtDueDate);
    // The charge is dated by the payment's creation, not by now, which goes to the row builder
    // alone.
    const DebtTransaction charge{.id = newUuid(),
                                 .direction = DebtDirection::charge,
                                 .debtorId = payment.debtorId,
                                 .debtorType = parseDebtorType(payment.debtorType),
                                 .amount = payment.amount,
                                 .orderId = payment.orderId,
                                 .paymentId = payment.id,
                                 .cashierSessionId = payment.cashierSessionId,
                                 .occurredAt = payment.createdAt,
                                 .dueDate = due,
                                 .note = payment.debtNote};
    ledger.insertIfAbsent(c, db::debtEntryRow(charge, payment.deviceId, now));
}

}  // namespace kelmor
