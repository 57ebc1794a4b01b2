/*
 * Compares what each order line holds with what was already fired and sends the difference to the
 * printer groups bound to its product. Positive differences collect into one fire ticket per
 * group; negative ones, together with the pending cancellations, into one cancellation ticket per
 * group. Each ticket then becomes one job per printer of its group. Lines that reached a group or
 * a display are stamped as fired in the returned order, so a later call with that order does not
 * send them again.
 */
#include "printing/src/kitchen/kitchen_dispatch_service.h"

#include "core/enums/order_source.h"
#include "core/rules/kitchen_item_status.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kelmor {

namespace {

bool notEmpty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// An own order has no label, and the ticket header then leaves orderSourceLabel out.
std::optional<std::string_view> sourceLabel(OrderSource source) {
    switch (source) {
        case OrderSource::uzumTezkor: return "Uzum Tezkor";
        case OrderSource::telegram: return "Telegram bot";
        case OrderSource::yandexEats: return "Yandex Eats";
        case OrderSource::own: break;
    }
    return std::nullopt;
}

// A missing weight and a weight of 0 both make the line a counted one, measured in pieces.
bool isWeighed(const OrderItem& item) {
    return item.weight.value_or(0.0) > 0;
}

// What of the line has not reached the kitchen yet; negative when the kitchen has more.
double unsentAmount(const OrderItem& item) {
    // The sign carries the direction: 3 pieces ordered with 1 fired gives 2 to send, 1 ordered
    // with 3 fired gives -2 to take back. For a weighed line, 0.5 against 0.8 fired gives about
    // -0.3.
    if (isWeighed(item)) return *item.weight - firedWeightOf(item);
    return static_cast<double>(item.quantity - item.firedQuantity);
}

// Drops the sign of the amount: -2 is written as quantity 2. Whether the pieces are wanted or
// taken back is told only by the ticket the line lands on.
OrderedJson lineObject(const OrderItem& item, double amount) {
    OrderedJson line = OrderedJson::object();
    line["productName"] = item.productName;
    if (isWeighed(item)) {
        // A weighed line counts as one piece, and its amount goes into weight; a counted line has
        // no weight key.
        line["quantity"] = 1;
        line["weight"] = std::fabs(amount);
    } else {
        line["quantity"] = static_cast<std::int64_t>(std::llabs(std::llround(amount)));
        if (item.pendingWeigh) line["weighPending"] = true;
    }
    if (notEmpty(item.variantName)) line["variant"] = *item.variantName;
    if (notEmpty(item.note)) line["note"] = *item.note;
    if (!item.modifiers.empty()) {
        OrderedJson names = OrderedJson::array();
        for (const SelectedModifier& modifier : item.modifiers)
            names.push_back(modifier.optionName);
        line["modifiers"] = std::move(names);
    }
    if (item.takeaway) line["takeaway"] = true;
    return line;
}

// Uses the same keys as lineObject, so order lines and pending cancellations can share one ticket;
// reason appears only here.
OrderedJson cancellationObject(const CancelledKitchenItem& item) {
    OrderedJson line = OrderedJson::object();
    line["productName"] = item.productName;
    line["quantity"] = item.quantity;
    if (item.weight.value_or(0.0) > 0) line["weight"] = *item.weight;
    if (notEmpty(item.variantName)) line["variant"] = *item.variantName;
    if (notEmpty(item.note)) line["note"] = *item.note;
    if (notEmpty(item.reason)) line["reason"] = *item.reason;
    return line;
}

// One group's lines of one kind, in the order the group first received a line.
struct GroupLists {
    // The map sorts by group id, so the order of arrival has to be kept separately.
    std::vector<std::string> order;
    std::map<std::string, OrderedJson, std::less<>> lines;

    void add(const std::string& groupId, OrderedJson line) {
        // try_emplace leaves an existing array alone, so the id enters the order only with the
        // group's first line.
        auto [it, added] = lines.try_emplace(groupId, OrderedJson::array());
        if (added) order.push_back(groupId);
        it->second.push_back(std::move(line));
    }
};

}  // namespace

std::vector<std::string> KitchenDispatchResult::firedItemIds() const {
    std::vector<std::string> ids;
    ids.reserve(fired.size());
    for (const auto& [id, amount] : fired)
        ids.push_back(id);
    return ids;
}

// The result is never an empty string: with nothing to show it is nullopt, and the header then
// omits placeName. The escaped bytes are the UTF-8 middle dot, as in "Hall · 5".
std::optional<std::string>
KitchenDispatchService::placeText(const std::optional<std::string>& placeName,
                                  const std::optional<std::string>& label) {
    if (!notEmpty(placeName)) return notEmpty(label) ? label : std::nullopt;
    if (!notEmpty(label)) return placeName;
    return *placeName + " \xC2\xB7 " + *label;
}

OrderItem KitchenDispatchService::applyFireStamp(const OrderItem& item,
                                                 std::optional<double> amount, const DateTime& at) {
    if (!amount) return item;
    // Only the direction is passed on: 2 becomes 1, -0.3 becomes -1.
    const std::int64_t sign = *amount > 0 ? 1 : (*amount < 0 ? -1 : 0);
    return item.copyWith([&](OrderItem& line) {
        // Set to the full quantity, not raised by the amount, so a counted line has an unsent
        // amount of 0 afterwards, whether it grew or shrank.
        line.firedQuantity = item.quantity;
        if (isWeighed(item)) line.firedWeight = item.weight;
        line.itemStatus = std::string(kitchenStatusAfterFire(sign, item.itemStatus));
        // Reads the status from item, not from line, whose status the statement above has already
        // replaced.
        line.createdAt = kitchenFiredAtAfterFire(sign, at, item.createdAt, item.itemStatus);
    });
}

KitchenDispatchResult KitchenDispatchService::buildDispatch(const KitchenDispatchInput& in) const {
    // Holds pointers into in.groups, which must stay unchanged during the call. When two items
    // groups have the same id, the first one is kept.
    std::map<std::string, const PrinterGroup*, std::less<>> itemsGroups;
    for (const PrinterGroup& group : in.groups)
        if (group.kind == PrinterGroupKind::items) itemsGroups.emplace(group.id, &group);

    // Skips bound ids that are unknown, belong to a receipt group or name a group without
    // printers. An empty result therefore means that no printer would get the line, even if
    // bindings exist.
    const auto routableGroups = [&](const std::string& productId) {
        std::vector<const PrinterGroup*> out;
        const auto bound = in.bindings.find(productId);
        if (bound == in.bindings.end()) return out;
        for (const std::string& groupId : bound->second) {
            const auto group = itemsGroups.find(groupId);
            if (group != itemsGroups.end() && !group->second->printers.empty())
                out.push_back(group->second);
        }
        return out;
    };

    KitchenDispatchResult result;
    GroupLists fires;
    GroupLists cancels;
    // The same amounts as result.fired, keyed by line id for the stamping at the end.
    std::map<std::string, double, std::less<>> amounts;
    for (const OrderItem& item : in.order.items) {
        const double amount = unsentAmount(item);
        if (amount == 0) continue;
        const std::vector<const PrinterGroup*> groups = routableGroups(item.productId);
        if (groups.empty()) {
            // A kitchen display shows the line once it is stamped, so a product that only a
            // display group takes has reached the kitchen without a ticket. A line that neither
            // a printer nor a display takes stays unsent, so that it goes out once bound.
            if (in.displayBound.contains(item.productId)) {
                result.fired.emplace_back(item.id, amount);
                amounts.emplace(item.id, amount);
            } else if (amount > 0) {
                // Reported only for positive amounts. A negative amount that no printer or display
                // takes is neither stamped nor reported.
                result.unbound.push_back(item.productId);
            }
            continue;
        }
        result.fired.emplace_back(item.id, amount);
        amounts.emplace(item.id, amount);
        const OrderedJson line = lineObject(item, amount);
        for (const PrinterGroup* group : groups)
            (amount > 0 ? fires : cancels).add(group->id, line);
    }
    // Pending cancellations join the lists that negative order lines already started, so a group
    // gets one cancellation ticket with the order's lines first. They enter neither fired nor
    // amounts and so stamp nothing.
    for (const CancelledKitchenItem& cancelled : in.cancellations) {
        const OrderedJson line = cancellationObject(cancelled);
        for (const PrinterGroup* group : routableGroups(cancelled.productId))
            cancels.add(group->id, line);
    }

    const std::optional<std::string> place = placeText(in.placeName, in.order.label);
    const std::optional<std::string_view> source = sourceLabel(in.order.source);
    // Formatted once, in local time, so that all tickets of this dispatch show the same moment.
    const std::string printedAt = in.firedAt.toLocal().toIsoString();
    const auto header = [&](const PrinterGroup& group) {
        OrderedJson payload = OrderedJson::object();
        payload["stationName"] = group.name;
        payload["orderId"] = in.order.id;
        if (in.orderNumber) payload["orderNumber"] = *in.orderNumber;
        payload["orderTypeLabel"] = in.orderTypeLabel;
        payload["orderType"] = in.orderType;
        if (source) payload["orderSourceLabel"] = *source;
        if (place) payload["placeName"] = *place;
        if (in.waiterName) payload["waiterName"] = *in.waiterName;
        payload["printedAt"] = printedAt;
        return payload;
    };
    // The printers of a group get the same payload; each job has its own id and target printer.
    const auto addJobs = [&](const PrinterGroup& group, const OrderedJson& payload) {
        const PrintPayload shared(payload);
        for (const PrinterConfig& printer : group.printers) {
            PrintJob job;
            job.id = in.nextJobId();
            job.type = PrintJobType::kitchenTicket;
            job.payload = shared;
            job.targetPrinterId = printer.id;
            job.requestedBy = in.requestedBy;
            result.jobs.push_back(std::move(job));
        }
    };
    // A group with both new and withdrawn lines gets two tickets, the fire ticket first. The
    // lookups by at() find their key, because the ids in the list came from itemsGroups.
    for (const std::string& groupId : fires.order) {
        const PrinterGroup& group = *itemsGroups.at(groupId);
        OrderedJson payload = header(group);
        payload["items"] = fires.lines.at(groupId);
        if (in.message) payload["message"] = *in.message;
        addJobs(group, payload);
    }
    for (const std::string& groupId : cancels.order) {
        const PrinterGroup& group = *itemsGroups.at(groupId);
        OrderedJson payload = header(group);
        // Marks the items as taken back, since their quantities carry no minus sign.
        payload["cancelled"] = true;
        payload["items"] = cancels.lines.at(groupId);
        if (in.cancellationMessage) payload["message"] = *in.cancellationMessage;
        addJobs(group, payload);
    }

    // With no line stamped the order goes back as it came, updatedAt included, even if
    // cancellation jobs were made.
    if (amounts.empty()) {
        result.order = in.order;
        return result;
    }
    // Lines missing from amounts keep their fired values, so an unbound line shows the same unsent
    // amount on the next call.
    result.order = in.order.copyWith([&](Order& stamped) {
        stamped.updatedAt = in.firedAt;
        for (OrderItem& item : stamped.items) {
            const auto amount = amounts.find(item.id);
            if (amount != amounts.end()) item = applyFireStamp(item, amount->second, in.firedAt);
        }
    });
    return result;
}

}  // namespace kelmor
