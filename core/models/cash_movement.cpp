/*
 * Converts a cash movement between its C++ record and its JSON form. Reading fills a local record
 * key by key through the money_json readers and returns it once all have succeeded, so a throw
 * leaves the caller with no half-read movement. Writing sets the keys in the same order and turns
 * the local times that reading produced back into UTC.
 */
#include "core/models/cash_movement.h"

#include "core/models/money_json.h"

namespace kelmor {

CashMovement CashMovement::fromJson(const OrderedJson& json, const Clock& clock) {
    money_json::requireObject(json, "CashMovement");
    CashMovement m;
    m.id = money_json::readId(json, "id");
    m.cashierSessionId = money_json::readId(json, "cashierSessionId");
    m.movementTypeId = money_json::readId(json, "movementTypeId");
    m.movementTypeName = money_json::readOptionalText(json, "movementTypeName");
    m.operation = money_json::readWireWord(json, "operation", CashMovementOperation::withdrawal);
    m.amount = money_json::readAmountOrZero(json, "amount");
    m.note = money_json::readOptionalText(json, "note");
    m.performedBy = money_json::readOptionalText(json, "performedBy");
    // A missing, empty or unparsable time falls back to the clock, so occurredAt is set either
    // way. createdAt on the next line has no fallback and stays absent.
    m.occurredAt = money_json::readTime(json, "occurredAt").value_or(clock.now());
    m.createdAt = money_json::readTime(json, "createdAt");
    return m;
}

OrderedJson CashMovement::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["cashierSessionId"] = cashierSessionId;
    out["movementTypeId"] = movementTypeId;
    if (movementTypeName) out["movementTypeName"] = *movementTypeName;
    out["operation"] = wireWord(operation);
    out["amount"] = json::writeAmount(amount, "amount");
    if (note) out["note"] = *note;
    if (performedBy) out["performedBy"] = *performedBy;
    out["occurredAt"] = money_json::writeUtc(occurredAt);
    if (createdAt) out["createdAt"] = money_json::writeUtc(*createdAt);
    return out;
}

}  // namespace kelmor
