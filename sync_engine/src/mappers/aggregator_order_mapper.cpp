/*
 * Reads a cloud order object into a branch order, and separately lays such a fresh order over the
 * stored one. Reading settles the status first, then type, source, phone and time, and the lines
 * last; any exception ends it, so no half-filled order comes out. Reading sets no cashier session
 * and no fired or ready amounts, so an order already in the branch has to go through the merge
 * before it replaces the stored copy, or those are lost.
 */
#include "sync_engine/src/mappers/aggregator_order_mapper.h"

#include "core/utils/json_values.h"
#include "core/utils/text.h"
#include "sync_engine/src/mappers/cloud_wire_words.h"
#include "sync_engine/src/mappers/mapper_json_p.h"
#include "sync_engine/src/mappers/mapper_refusal.h"

#include <nlohmann/json.hpp>

#include <array>
#include <map>

namespace kelmor {

namespace {

using namespace mapper_json;

// The words statusOf lets through, listed in this order in its refusal text. A word added here
// must also be known to orderStatusFromWire, or it passes the check and comes out as draft.
constexpr std::array<std::string_view, 5> kStatusWords = {"NEW", "IN_PROGRESS", "READY",
                                                          "COMPLETED", "CANCELLED"};

// orderStatusFromWire turns an unknown word into draft without complaint, so the word is checked
// against the list first: "in_progress" becomes "IN_PROGRESS" and gives preparing, while "PAID" is
// refused.
OrderStatus statusOf(const OrderedJson& json) {
    const std::optional<std::string> word = optionalText(json, "status");
    const std::string upper = word ? asciiUpper(*word) : std::string("null");
    for (const std::string_view known : kStatusWords) {
        if (word && upper == known) return orderStatusFromWire(upper);
    }
    std::string expected;
    for (const std::string_view known : kStatusWords) {
        if (!expected.empty()) expected += ", ";
        expected += known;
    }
    throw MapperRefusal("bulut noma'lum status yubordi: " + upper + " (kutilgan: " + expected +
                        ")");
}

// Only the two ids are required: a line with nothing else becomes one piece at price 0. The line
// total is taken as sent, never worked out from price and quantity.
OrderItem lineOf(const OrderedJson& json) {
    const std::optional<double> weight = optionalNumber(json, "weight");
    OrderItem item{
        .id = requiredText(json, "id"),
        .productId = requiredText(json, "productId"),
        .productName = optionalText(json, "productName").value_or(""),
        .unitPrice = optionalNumber(json, "unitPrice").value_or(0.0),
        .quantity = optionalTruncated(json, "quantity").value_or(1),
        .totalPrice = optionalNumber(json, "totalPrice").value_or(0.0),
        .note = optionalText(json, "notes"),
        .variantId = optionalText(json, "variantId"),
        .variantName = optionalText(json, "variantName"),
        .weight = weight,
        .pendingWeigh = optionalFlag(json, "weighPending").value_or(false),
    };
    // A zero or negative weight is still stored on the line but does not mark it as weighted.
    if (weight && *weight > 0) item.isWeighted = true;
    return item;
}

// No "items" gives an order without lines. One bad line fails the whole order instead of being
// left out, so a partial order is never taken for a full one.
std::vector<OrderItem> linesOf(const OrderedJson& json) {
    std::vector<OrderItem> lines;
    const OrderedJson* items = json::find(json, "items");
    if (items == nullptr) return lines;
    if (!items->is_array()) json::throwWrongType("items", "an array", *items);
    lines.reserve(items->size());
    std::size_t index = 0;
    for (const OrderedJson& element : *items) {
        const std::string where = "items[" + std::to_string(index++) + "]";
        try {
            if (!element.is_object()) json::throwWrongType(where, "a JSON object", element);
            lines.push_back(lineOf(element));
        } catch (DecodingError& e) {
            // lineOf knows only its field names, so the position is added here, "items[2]" for the
            // third line. The exception is caught by reference, so the bare throw passes on the
            // same object with the longer path.
            e.prependPath(where);
            throw;
        }
    }
    return lines;
}

}  // namespace

Order AggregatorOrderMapper::fromCloudJson(const OrderedJson& json, const std::string& deviceId,
                                           const std::string& orderNumber) {
    if (!json.is_object()) {
        throw DecodingError("An aggregator order must be a JSON object, got " +
                            std::string(json::typeName(json)));
    }
    // Read before the required fields: an order with both an unknown status and no id ends in
    // MapperRefusal, not DecodingError.
    const OrderStatus status = statusOf(json);
    // A missing type means delivery, but an unknown word becomes takeaway. For the source below, a
    // missing word means own and an unknown one throws.
    const OrderType type = orderTypeFromWire(optionalText(json, "orderType").value_or("DELIVERY"));
    const OrderSource source = orderSourceFromWire(optionalText(json, "source").value_or("OWN"));
    std::optional<std::string> phone = optionalText(json, "customerPhone");
    // The sources that lose the phone are named one by one, so a source added later keeps it
    // unless it is added here.
    if (source == OrderSource::uzumTezkor || source == OrderSource::yandexEats) phone.reset();

    // Read ahead of the order because updatedAt falls back to it.
    const DateTime createdAt = requiredLocalTime(json, "createdAt");
    return Order{
        .id = requiredText(json, "id"),
        .orderNumber = orderNumber,
        .deviceId = deviceId,
        .orderType = type,
        .source = source,
        .status = status,
        .items = linesOf(json),
        .createdAt = createdAt,
        .updatedAt = optionalLocalTime(json, "updatedAt").value_or(createdAt),
        .customerId = optionalText(json, "customerId"),
        .customerName = optionalText(json, "customerName"),
        .customerPhone = std::move(phone),
        .customerAddress = optionalText(json, "customerAddress"),
        .note = optionalText(json, "notes"),
        .label = optionalText(json, "label"),
        .subtotal = optionalNumber(json, "subtotal").value_or(0.0),
        .tax = 0.0,
        .discount = optionalNumber(json, "discountAmount").value_or(0.0),
        .total = optionalNumber(json, "total").value_or(0.0),
        .serviceCharge = optionalNumber(json, "serviceCharge").value_or(0.0),
        .roomCharge = optionalNumber(json, "roomCharge").value_or(0.0),
        .deliveryFee = 0.0,
        .guestCount = optionalWholeNumber(json, "guestCount"),
        .cloudLsn = optionalTruncated(json, "lsn"),
    };
}

Order AggregatorOrderMapper::mergeIntoExisting(const Order& fresh, const Order& stored) {
    // Points into stored.items, which stays unchanged for the whole call. If two stored lines
    // share an id, emplace keeps the first.
    std::map<std::string, const OrderItem*> storedLines;
    for (const OrderItem& line : stored.items)
        storedLines.emplace(line.id, &line);

    Order merged = fresh;
    merged.cashierSessionId = stored.cashierSessionId;
    for (OrderItem& line : merged.items) {
        const auto found = storedLines.find(line.id);
        if (found == storedLines.end()) continue;
        const OrderItem& old = *found->second;
        // The quantity itself stays the cloud's: if 2 were fired and the cloud now says 3, the
        // line ends with quantity 3 and firedQuantity 2.
        line.firedQuantity = old.firedQuantity;
        line.readyQuantity = old.readyQuantity;
        line.firedWeight = old.firedWeight;
        line.itemStatus = old.itemStatus;
        line.createdAt = old.createdAt;
        // Unlike the fields above, this one is only filled in when the fresh line has no value of
        // its own.
        if (!line.orderedQuantity) line.orderedQuantity = old.orderedQuantity;
    }
    return merged;
}

}  // namespace kelmor
