/*
 * Decides whether an order has been returned in full, in two passes. The first adds up the return
 * lines per order line id, so several partial returns count together; the second compares each
 * order line with its sums and stops at the first one not covered.
 */
#include "core/rules/full_return.h"

#include "core/utils/text.h"

#include <nlohmann/json.hpp>

#include <string>
#include <unordered_map>

namespace kelmor {

namespace {

// Absorbs rounding in sums of reals: 0.7 + 0.1 gives slightly less than 0.8, yet must cover a
// weight of 0.8.
constexpr double kTolerance = 0.000001;

struct Returned {
    double quantity = 0.0;
    double weight = 0.0;
    bool withoutWeight = false;  // some return line took the whole line back, weight unsaid
};

double numberOrZero(const OrderedJson& line, const char* key) {
    const auto it = line.find(key);
    return it != line.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

bool orderFullyReturned(const std::vector<OrderItem>& items,
                        const std::vector<OrderedJson>& returnLines) {
    if (items.empty()) return false;

    std::unordered_map<std::string, Returned> returned;
    for (const OrderedJson& line : returnLines) {
        if (!line.is_object()) continue;
        const auto id = line.find("orderItemId");
        if (id == line.end() || !id->is_string()) continue;
        const std::string_view itemId = trimWhitespace(id->get_ref<const std::string&>());
        if (itemId.empty()) continue;

        Returned& r = returned[std::string(itemId)];
        r.quantity += numberOrZero(line, "quantity");
        const auto weight = line.find("weight");
        // A missing weight and a null one both mean the whole line; a weight of another wrong
        // type, such as text, adds nothing and sets no flag.
        if (weight == line.end() || weight->is_null()) {
            r.withoutWeight = true;
        } else if (weight->is_number()) {
            r.weight += weight->get<double>();
        }
    }

    for (const OrderItem& item : items) {
        const auto it = returned.find(item.id);
        // A line without returns is compared with zeros, so one of quantity 1 is not covered.
        const Returned r = it == returned.end() ? Returned{} : it->second;
        const double weight = item.weight.value_or(0.0);
        const bool covered = weight > 0
                                 ? r.withoutWeight || r.weight + kTolerance >= weight
                                 : r.quantity + kTolerance >= static_cast<double>(item.quantity);
        if (!covered) return false;
    }
    return true;
}

}  // namespace kelmor
