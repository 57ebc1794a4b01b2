/*
 * Turns stored orders, order lines and kitchen cancellations into the kitchen display's JSON and
 * decides which lines count as kitchen work. The database reads at the end supply two lookup maps,
 * product to KDS groups and table id to table number. The tests and orderToWire take those maps as
 * arguments, so the maps must be loaded first. orderToWire then builds each line through
 * itemToWire, marking it "mine" or "other" against the selected groups. Apart from one constant
 * empty list, nothing is kept between calls.
 */
#include "server/features/kitchen/kds_wire.h"

#include "core/rules/kitchen_item_status.h"
#include "core/utils/text.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kelmor::kds {

namespace {

OrderedJson textOrNull(const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Kiosk orders share "TAKEAWAY", so the display cannot tell the two apart. The return after the
// switch covers a value outside the listed enumerators.
std::string_view orderTypeWord(OrderType type) {
    switch (type) {
        case OrderType::dineIn: return "DINE_IN";
        case OrderType::takeaway:
        case OrderType::kiosk: return "TAKEAWAY";
        case OrderType::delivery: return "DELIVERY";
    }
    return "DINE_IN";
}

std::string_view sourceWord(OrderSource source) {
    switch (source) {
        case OrderSource::own: return "OWN";
        case OrderSource::uzumTezkor: return "UZUM_TEZKOR";
        case OrderSource::telegram: return "TELEGRAM";
        case OrderSource::yandexEats: return "YANDEX_EATS";
    }
    return "OWN";
}

// A missing, zero or negative weight makes the line a piece line, counted by quantity.
bool isWeighed(const OrderItem& item) {
    return item.weight.value_or(0.0) > 0.0;
}

}  // namespace

// " a, ,b,a" gives "a", "b", "a"; no text, or text holding only commas and blanks, gives an empty
// list.
std::vector<std::string> parseGroupIds(const std::optional<std::string>& text) {
    std::vector<std::string> ids;
    if (!text) return ids;
    std::string_view rest = *text;
    while (true) {
        const std::size_t comma = rest.find(',');
        std::string piece = trimAscii(rest.substr(0, comma));
        if (!piece.empty()) ids.push_back(std::move(piece));
        // Must come before remove_prefix: on the last piece comma is npos, and npos + 1 wraps to
        // 0, so the view would never shrink and the loop would not end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return ids;
}

// The reference points into `groups`, or at a static empty list for an unknown product. It is
// valid only while the map and that entry live, so do not keep a result taken from a temporary
// map.
const std::vector<std::string>& groupsOf(const ProductGroups& groups, std::string_view productId) {
    static const std::vector<std::string> none;
    const auto it = groups.find(productId);
    return it == groups.end() ? none : it->second;
}

bool isKitchenWork(const ProductGroups& groups, std::string_view productId) {
    return !groupsOf(groups, productId).empty();
}

// An empty selection matches nothing, so every product is then "other".
std::string_view routingFor(const std::vector<std::string>& productGroups,
                            const GroupSet& selected) {
    const bool mine = std::any_of(productGroups.begin(), productGroups.end(),
                                  [&](const std::string& id) { return selected.contains(id); });
    return mine ? "mine" : "other";
}

bool isMine(const ProductGroups& groups, std::string_view productId, const GroupSet& selected) {
    return routingFor(groupsOf(groups, productId), selected) == "mine";
}

std::vector<OrderItem> kitchenItems(const Order& order, const ProductGroups& groups) {
    std::vector<OrderItem> items;
    for (const OrderItem& item : order.items) {
        if (isFiredToKitchen(item) && isKitchenWork(groups, item.productId)) items.push_back(item);
    }
    return items;
}

// The `any` flag makes an order without fired kitchen lines answer false rather than true. Lines
// that are unfired or belong to no KDS group do not hold the order back: two fired "READY" dishes
// plus an unfired third still give true.
bool allFiredReady(const Order& order, const ProductGroups& groups) {
    bool any = false;
    for (const OrderItem& item : order.items) {
        if (!isFiredToKitchen(item) || !isKitchenWork(groups, item.productId)) continue;
        any = true;
        if (normalizeKitchenStatus(item.itemStatus) != kitchen_status::ready) return false;
    }
    return any;
}

// Several statuses share a word: draft and confirmed are both "NEW", and an order waiting for
// payment still reads "READY". orderToWire's "frozen" flag is what separates the latter from plain
// ready.
std::string_view statusWord(OrderStatus status) {
    switch (status) {
        case OrderStatus::draft:
        case OrderStatus::confirmed: return "NEW";
        case OrderStatus::preparing: return "IN_PROGRESS";
        case OrderStatus::ready:
        case OrderStatus::paymentWaiting: return "READY";
        case OrderStatus::completed: return "COMPLETED";
        case OrderStatus::cancelled: return "CANCELLED";
    }
    return "NEW";
}

// "quantity" is the fired part and "orderedQuantity" the whole line: a piece line with 3 ordered
// and 2 fired sends 2 and 3, with "amount" 2.0 and "unit" "pcs". For a weighed line "amount" is
// the fired weight in "kg" instead.
OrderedJson itemToWire(const OrderItem& item, const std::vector<std::string>& productGroups,
                       std::string_view routing) {
    const bool weighed = isWeighed(item);
    const double firedWeight = firedWeightOf(item);
    OrderedJson json = OrderedJson::object();
    json["id"] = item.id;
    json["productId"] = item.productId;
    json["productName"] = item.productName;
    json["quantity"] = item.firedQuantity;
    json["orderedQuantity"] = item.quantity;
    json["unit"] = weighed ? "kg" : "pcs";
    json["amount"] = weighed ? firedWeight : static_cast<double>(item.firedQuantity);
    json["firedWeight"] = weighed ? OrderedJson(firedWeight) : OrderedJson(nullptr);
    json["firedAt"] =
        item.createdAt ? OrderedJson(item.createdAt->toUtc().toIsoString()) : OrderedJson(nullptr);
    json["itemStatus"] = normalizeKitchenStatus(item.itemStatus);
    json["readyQuantity"] = item.readyQuantity;
    json["routing"] = routing;
    json["kdsGroupIds"] = productGroups;
    json["takeaway"] = item.takeaway;
    json["unitPrice"] = item.unitPrice;
    json["totalPrice"] = item.totalPrice;
    json["notes"] = textOrNull(item.note);
    // The combo keys are left out when absent, while the variant keys and "notes" are sent as
    // null, so a reader must test for the presence of the combo keys.
    if (item.comboName) json["comboName"] = *item.comboName;
    if (item.comboInstanceId) json["comboInstanceId"] = *item.comboInstanceId;
    json["variantId"] = textOrNull(item.variantId);
    json["variantName"] = textOrNull(item.variantName);
    json["stationId"] = nullptr;
    OrderedJson modifiers = OrderedJson::array();
    for (const SelectedModifier& m : item.modifiers) {
        modifiers.push_back(OrderedJson{
            {"optionId", m.optionId}, {"optionName", m.optionName}, {"price", m.price}});
    }
    json["modifiers"] = std::move(modifiers);
    return json;
}

OrderedJson cancellationToWire(const db::KitchenCancellationRow& row) {
    const bool weighed = row.weight.value_or(0.0) > 0.0;
    OrderedJson json = OrderedJson::object();
    json["id"] = row.id;
    json["orderId"] = row.orderId;
    json["itemId"] = row.itemId;
    json["productId"] = row.productId;
    json["productName"] = row.productName;
    json["variantName"] = textOrNull(row.variantName);
    json["quantity"] = row.quantity;
    json["weight"] = row.weight ? OrderedJson(*row.weight) : OrderedJson(nullptr);
    json["unit"] = weighed ? "kg" : "pcs";
    // Dereferencing the weight is valid here because `weighed` is true only when a weight is
    // present. A stored weight of 0 is still sent as "weight" 0, but with unit "pcs" and the
    // quantity as amount.
    json["amount"] = weighed ? *row.weight : static_cast<double>(row.quantity);
    json["note"] = textOrNull(row.note);
    json["reason"] = textOrNull(row.reason);
    json["createdAt"] = row.createdAt.toUtc().toIsoString();
    json["acknowledgedAt"] =
        row.kdsAckedAt ? OrderedJson(row.kdsAckedAt->toUtc().toIsoString()) : OrderedJson(nullptr);
    return json;
}

// Works in two modes. With a board entry, the lines, cancellations and firing time come from the
// entry, and its lines are not filtered again. Without one, the lines are the order's own whose
// product has a KDS group, whether fired or not, "cancellations" is an empty array, and the
// order's creation time serves as the firing time.
OrderedJson orderToWire(const Order& order, const ProductGroups& groups, const GroupSet& selected,
                        const TableNumbers& tableNumbers, std::int64_t version,
                        const OrderWireExtras& extras) {
    // Passing the same `now` for several orders measures their elapsed times from one moment.
    const DateTime now = extras.now.value_or(DateTime::now());
    const DateTime firedAt = extras.entry ? extras.entry->firedAt : order.createdAt;
    OrderedJson json = OrderedJson::object();
    json["id"] = order.id;
    // An order without a number shows the first 8 characters of its id, or the whole id if it is
    // shorter.
    json["orderNumber"] = order.orderNumber ? *order.orderNumber : order.id.substr(0, 8);
    json["orderType"] = orderTypeWord(order.orderType);
    json["source"] = sourceWord(order.source);
    json["tableId"] = textOrNull(order.tableId);
    // Stays null both for an order without a table and for a table id missing from the map.
    OrderedJson tableNumber = nullptr;
    if (order.tableId) {
        if (const auto it = tableNumbers.find(*order.tableId); it != tableNumbers.end())
            tableNumber = it->second;
    }
    json["tableNumber"] = std::move(tableNumber);
    json["label"] = textOrNull(order.label);
    json["placeName"] = textOrNull(extras.placeName);
    json["waiterName"] = textOrNull(extras.waiterName);
    json["customerName"] = textOrNull(order.customerName);
    json["guestCount"] = order.guestCount ? OrderedJson(*order.guestCount) : OrderedJson(nullptr);
    json["status"] = statusWord(order.status);
    json["notes"] = textOrNull(order.note);
    json["frozen"] = order.status == OrderStatus::paymentWaiting;
    json["paid"] = order.status == OrderStatus::completed;
    json["stop"] = order.status == OrderStatus::cancelled;
    // Judged on the order's full line list, not on the entry's lines or the selected groups, so it
    // has the same value on every monitor.
    json["allFiredReady"] = allFiredReady(order, groups);
    json["version"] = version;
    OrderedJson items = OrderedJson::array();
    auto addItem = [&](const OrderItem& item) {
        const std::vector<std::string>& own = groupsOf(groups, item.productId);
        items.push_back(itemToWire(item, own, routingFor(own, selected)));
    };
    if (extras.entry) {
        for (const OrderItem& item : extras.entry->items)
            addItem(item);
    } else {
        for (const OrderItem& item : order.items) {
            if (isKitchenWork(groups, item.productId)) addItem(item);
        }
    }
    json["items"] = std::move(items);
    OrderedJson cancellations = OrderedJson::array();
    if (extras.entry) {
        for (const db::KitchenCancellationRow& row : extras.entry->cancellations)
            cancellations.push_back(cancellationToWire(row));
    }
    json["cancellations"] = std::move(cancellations);
    json["createdAt"] = order.createdAt.toUtc().toIsoString();
    json["firedAt"] = firedAt.toUtc().toIsoString();
    // Whole seconds, rounded down: 90,500,000 microseconds give 90. A firing time later than `now`
    // gives 0 instead of a negative count.
    json["elapsedSeconds"] = std::max<std::int64_t>(0, (now.micros - firedAt.micros) / 1'000'000);
    return json;
}

// Each product is asked for once, in order of first appearance: lines of A, B, A query A and B.
// The linear search suits the short line list of one order.
ProductGroups groupsForOrder(db::Db& connection, const Order& order) {
    std::vector<std::string> productIds;
    for (const OrderItem& item : order.items) {
        if (std::find(productIds.begin(), productIds.end(), item.productId) == productIds.end())
            productIds.push_back(item.productId);
    }
    return db::ProductKdsGroupsDao{}.groupIdsForProducts(connection, productIds);
}

// Holds at most one entry, keyed by the table's id so that orderToWire can find it by the order's
// tableId. With no table, an empty id or no such row, the map is empty and "tableNumber" goes out
// as null.
TableNumbers singleTableNumber(db::Db& connection, const Order& order) {
    TableNumbers numbers;
    if (!order.tableId || order.tableId->empty()) return numbers;
    if (const auto table = db::RestaurantTablesDao{}.findById(connection, *order.tableId))
        numbers[table->id] = table->number;
    return numbers;
}

}  // namespace kelmor::kds
