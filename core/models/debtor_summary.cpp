/*
 * Writes a debtor's balance row as JSON, checking each of the three amounts through
 * json::writeAmount on the way.
 */
#include "core/models/debtor_summary.h"

#include "core/models/money_json.h"

namespace kelmor {

OrderedJson DebtorSummary::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["debtorId"] = debtorId;
    out["debtorType"] = wireWord(debtorType);
    out["balance"] = json::writeAmount(balance, "balance");
    // This key is written even when there is no activity, as null. Both branches are wrapped in
    // OrderedJson because the conditional operator needs a common type for the text and the null.
    out["lastActivityAt"] =
        lastActivityAt ? OrderedJson(money_json::writeUtc(*lastActivityAt)) : OrderedJson(nullptr);
    if (name) out["name"] = *name;
    if (oldestDueDate) out["oldestDueDate"] = money_json::writeDay(*oldestDueDate);
    out["totalCharged"] = json::writeAmount(totalCharged, "totalCharged");
    out["totalRepaid"] = json::writeAmount(totalRepaid, "totalRepaid");
    if (settledAt) out["settledAt"] = money_json::writeUtc(*settledAt);
    if (settledByEmployeeId) out["settledByEmployeeId"] = *settledByEmployeeId;
    if (settledByName) out["settledByName"] = *settledByName;
    return out;
}

}  // namespace kelmor
