#include "core/rules/frozen_order_patch.h"

#include <string_view>
#include <unordered_map>

namespace kelmor {

namespace {

OrderItem withoutFiring(const OrderItem& item) {
    return item.copyWith([](OrderItem& i) {
        i.firedQuantity = 0;
        i.firedWeight.reset();
    });
}

}  // namespace

bool frozenPatchKeepsItems(const std::vector<OrderItem>& current,
                           const std::vector<OrderItem>& incoming) {
    if (current.size() != incoming.size()) return false;

    // Current lines by id, each to be used up by one incoming line.
    std::unordered_map<std::string_view, std::vector<OrderItem>> unmatched;
    for (const OrderItem& line : current)
        unmatched[line.id].push_back(withoutFiring(line));

    for (const OrderItem& line : incoming) {
        const auto it = unmatched.find(line.id);
        if (it == unmatched.end()) return false;
        std::vector<OrderItem>& candidates = it->second;
        const OrderItem wanted = withoutFiring(line);
        bool matched = false;
        for (auto c = candidates.begin(); c != candidates.end(); ++c) {
            if (*c == wanted) {
                candidates.erase(c);
                matched = true;
                break;
            }
        }
        if (!matched) return false;
    }
    // Equal sizes and one current line used up per incoming line: every current line matched.
    return true;
}

}  // namespace kelmor
