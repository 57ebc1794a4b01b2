// The kitchen display's wire forms of orders, items and kitchen cancellations, and what the
// board and the kitchen actions share to make them: the KDS group selection and the
// kitchen-work tests.
#pragma once

#include "core/models/order.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"
#include "local_db/src/dao/kitchen_cancellations_dao.h"
#include "local_db/src/dao/product_group_bindings.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor {

namespace db {
class Db;
}  // namespace db

namespace kds {

using ProductGroups = db::GroupIdsByProduct;
using GroupSet = std::set<std::string, std::less<>>;
using TableNumbers = std::map<std::string, std::int64_t, std::less<>>;

// The ids of a "groupId" text: split at ",", trimmed, empty pieces dropped, order and
// duplicates kept.
std::vector<std::string> parseGroupIds(const std::optional<std::string>& text);

// The product's KDS groups (an empty list for a product without bindings).
const std::vector<std::string>& groupsOf(const ProductGroups& groups, std::string_view productId);
bool isKitchenWork(const ProductGroups& groups, std::string_view productId);
// "mine" when one of the product's groups is selected, else "other".
std::string_view routingFor(const std::vector<std::string>& productGroups,
                            const GroupSet& selected);
bool isMine(const ProductGroups& groups, std::string_view productId, const GroupSet& selected);
// The fired lines of the order whose product has a KDS group, in item order.
std::vector<OrderItem> kitchenItems(const Order& order, const ProductGroups& groups);
// At least one kitchen item, and every one of them "READY", whichever group it belongs to.
bool allFiredReady(const Order& order, const ProductGroups& groups);

// The order status as the kitchen display spells it ("IN_PROGRESS" for preparing).
std::string_view statusWord(OrderStatus status);

// One order on a board.
struct BoardEntry {
    Order order;
    std::vector<OrderItem> items;  // kitchen items of every group
    DateTime firedAt;
    std::vector<db::KitchenCancellationRow> cancellations;  // pending, oldest first
};

struct OrderWireExtras {
    const BoardEntry* entry = nullptr;
    std::optional<DateTime> now;  // the moment of building when none
    std::optional<std::string> placeName;
    std::optional<std::string> waiterName;
};

OrderedJson orderToWire(const Order& order, const ProductGroups& groups, const GroupSet& selected,
                        const TableNumbers& tableNumbers, std::int64_t version,
                        const OrderWireExtras& extras = {});
OrderedJson itemToWire(const OrderItem& item, const std::vector<std::string>& productGroups,
                       std::string_view routing);
OrderedJson cancellationToWire(const db::KitchenCancellationRow& row);

// ---- reads on the database worker ----
// The group map of the distinct products of the order's items.
ProductGroups groupsForOrder(db::Db& connection, const Order& order);
// The order's table number, when it has a table that exists (deleted ones included).
TableNumbers singleTableNumber(db::Db& connection, const Order& order);

}  // namespace kds
}  // namespace kelmor
