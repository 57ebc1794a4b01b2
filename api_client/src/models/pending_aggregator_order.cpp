/*
 * Reads one queue entry, turning its times to local time and holding the revision to a stricter
 * rule than the other numbers.
 */
#include "api_client/src/models/pending_aggregator_order.h"

#include "api_client/src/models/dto_fields_p.h"

namespace kelmor {

PendingAggregatorOrder PendingAggregatorOrder::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "PendingAggregatorOrder");
    PendingAggregatorOrder o;
    o.orderId = f.text("orderId");
    o.source = f.text("source");
    o.externalId = f.text("externalId");
    o.courierPhone = f.optionalText("courierPhone");
    // An absent arrival leaves the member empty, while createdAt below is required.
    if (const auto arrival = f.optionalStrictTime("courierArrivalAt"))
        o.courierArrivalAt = arrival->toLocal();
    o.createdAt = f.strictTime("createdAt").toLocal();
    // The revision is echoed back to the cloud: a fraction would acknowledge another one.
    const OrderedJson* revision = f.find("revision");
    // An absent key passes this test and is left to f.integer below. JSON 3.0 is stored as a
    // floating-point number, so it fails here and the message shows 3.0; a text value shows only
    // its kind.
    if (revision != nullptr && !revision->is_number_integer()) {
        DecodingError e(
            "\"revision\" must be an integer, got " +
            (revision->is_number() ? revision->dump() : std::string(json::typeName(*revision))));
        e.prependPath("revision");
        throw e;
    }
    o.revision = f.integer("revision");
    return o;
}

}  // namespace kelmor
