/*
 * Builds the list to store from the incoming lines, taking kitchen progress from the stored line
 * with the same id. Stored lines that have no incoming counterpart are dropped, and the incoming
 * order is kept.
 */
#include "core/rules/kitchen_state_merge.h"

#include "core/rules/kitchen_item_status.h"

#include <algorithm>
#include <string>

namespace kelmor {

namespace {

const OrderItem* findItem(const std::vector<OrderItem>& items, const std::string& id) {
    const auto it =
        std::find_if(items.begin(), items.end(), [&](const OrderItem& i) { return i.id == id; });
    return it == items.end() ? nullptr : &*it;
}

OrderItem mergeItem(const OrderItem& incoming, const OrderItem* stored) {
    OrderItem merged = incoming;
    merged.firedQuantity = std::min(stored ? stored->firedQuantity : 0, incoming.quantity);
    // Must follow the cap on the fired quantity, which it uses as its limit: stored fired 3 and
    // ready 2 with an incoming quantity of 1 become fired 1 and ready 1.
    merged.readyQuantity = std::min(stored ? stored->readyQuantity : 0, merged.firedQuantity);
    const double weight = incoming.weight.value_or(0.0);
    if (weight > 0) {
        if (stored && awaitsWeight(*stored) && stored->firedQuantity >= 1) {
            // Fired before it was weighed: all of it went to the kitchen.
            merged.firedWeight = weight;
        } else {
            // A stored fired weight of 1.2 stays 1.2 when the new weight is 2.0 and drops to 0.8
            // when it is 0.8.
            merged.firedWeight = std::min(stored ? firedWeightOf(*stored) : 0.0, weight);
        }
    }
    if (!merged.orderedQuantity && stored) merged.orderedQuantity = stored->orderedQuantity;
    if (stored) {
        merged.itemStatus = stored->itemStatus;
        merged.createdAt = stored->createdAt;
    }
    return merged;
}

}  // namespace

bool awaitsWeight(const OrderItem& item) {
    return item.pendingWeigh && item.weight.value_or(0.0) <= 0;
}

std::vector<OrderItem> mergeKitchenState(const std::vector<OrderItem>& incoming,
                                         const std::vector<OrderItem>& stored) {
    std::vector<OrderItem> merged;
    merged.reserve(incoming.size());
    for (const OrderItem& item : incoming)
        merged.push_back(mergeItem(item, findItem(stored, item.id)));
    return merged;
}

}  // namespace kelmor
