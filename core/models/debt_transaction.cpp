/*
 * Converts a debt ledger entry between its C++ record and its JSON form. Reading requires just the
 * id; a missing direction or amount gets a fallback, and the other absent keys stay absent or, for
 * occurredAt, take the clock's time. Writing mirrors this and leaves absent optional keys out.
 */
#include "core/models/debt_transaction.h"

#include "core/models/money_json.h"

namespace kelmor {

DebtTransaction DebtTransaction::fromJson(const OrderedJson& json, const Clock& clock) {
    money_json::requireObject(json, "DebtTransaction");
    DebtTransaction t;
    t.id = money_json::readId(json, "id");
    t.direction = money_json::readWireWord(json, "direction", DebtDirection::charge);
    t.debtorId = money_json::readOptionalText(json, "debtorId");
    // An absent debtor type stays absent, so parseDebtorType's fallback to customer applies only
    // to a text that is present but unknown. An unknown direction word above throws instead.
    if (const auto type = money_json::readOptionalText(json, "debtorType")) {
        t.debtorType = parseDebtorType(*type);
    }
    t.amount = money_json::readAmountOrZero(json, "amount");
    t.orderId = money_json::readOptionalText(json, "orderId");
    t.paymentId = money_json::readOptionalText(json, "paymentId");
    t.method = money_json::readOptionalText(json, "method");
    t.cashierSessionId = money_json::readOptionalText(json, "cashierSessionId");
    t.employeeId = money_json::readOptionalText(json, "employeeId");
    t.occurredAt = money_json::readTime(json, "occurredAt").value_or(clock.now());
    t.dueDate = money_json::readTime(json, "dueDate");
    t.note = money_json::readOptionalText(json, "note");
    return t;
}

OrderedJson DebtTransaction::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["direction"] = wireWord(direction);
    if (debtorId) out["debtorId"] = *debtorId;
    if (debtorType) out["debtorType"] = wireWord(*debtorType);
    out["amount"] = json::writeAmount(amount, "amount");
    if (orderId) out["orderId"] = *orderId;
    if (paymentId) out["paymentId"] = *paymentId;
    if (method) out["method"] = *method;
    if (cashierSessionId) out["cashierSessionId"] = *cashierSessionId;
    if (employeeId) out["employeeId"] = *employeeId;
    out["occurredAt"] = money_json::writeUtc(occurredAt);
    // Written as a calendar day without converting to UTC, which could move the date: local
    // midnight on 5 March at UTC+3 is still 4 March in UTC. A time of day read with the due date
    // is dropped here.
    if (dueDate) out["dueDate"] = money_json::writeDay(*dueDate);
    if (note) out["note"] = *note;
    return out;
}

}  // namespace kelmor
