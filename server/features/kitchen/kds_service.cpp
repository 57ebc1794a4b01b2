/*
 * Turns the requests of kitchen monitors into line changes, order status changes and bus
 * announcements. Bump and recall share one path: read the order, choose a target status, resolve
 * it (readying the monitor's own lines when the target is ready), apply it, then read the order
 * again for the answer. itemStatus changes a single line and joins that path at the apply step
 * when the order's status has to follow. Lines are written through OrdersDao, while status changes
 * go through the write service with a freshly read version. Announcements follow the write they
 * describe.
 */
#include "server/features/kitchen/kds_service.h"

#include "core/enums/enum_traits.h"
#include "core/models/product.h"
#include "core/rules/kitchen_item_status.h"
#include "core/utils/text.h"
#include "core/utils/uuid.h"
#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/kds_stop_acks_dao.h"
#include "local_db/src/dao/kitchen_cancellations_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/recipes_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/refusals.h"
#include "server/features/orders/order_write_service.h"
#include "server/features/write_path.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace kelmor {

namespace {

using namespace kds;

// Both the parser and its refusal text walk this array, so a status added here is accepted and
// listed at once, in this order.
constexpr std::array<OrderStatus, 4> kRecallTargets = {
    OrderStatus::confirmed, OrderStatus::preparing, OrderStatus::ready, OrderStatus::cancelled};

OrderedJson textOrNull(const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The kitchen status rule for one line: status S with an optional count U of units.
OrderItem applyKitchenStatus(OrderItem item, std::string_view status,
                             std::optional<std::int64_t> units) {
    // With nothing fired there are no units to count, so the status is stored as given, and units
    // and readyQuantity play no part.
    if (item.firedQuantity == 0) {
        item.itemStatus = std::string(status);
        return item;
    }
    const std::int64_t fired = item.firedQuantity;
    if (status == kitchen_status::ready) {
        // Units add to what is already ready; no count means the whole line. With 5 fired and 2
        // ready, 2 units give 4 and the line stays cooking; without a count 2 + 5 is clamped to 5
        // and the line is ready.
        const std::int64_t ready =
            std::clamp<std::int64_t>(item.readyQuantity + units.value_or(fired), 0, fired);
        item.readyQuantity = ready;
        item.itemStatus =
            std::string(ready < fired ? kitchen_status::cooking : kitchen_status::ready);
    } else {
        // Moving away from ready takes units back. With 4 ready, 1 unit leaves 3, and no count
        // leaves 0. The status asked for is stored even when some units remain ready.
        item.readyQuantity = std::clamp<std::int64_t>(
            item.readyQuantity - units.value_or(item.readyQuantity), 0, fired);
        item.itemStatus = std::string(status);
    }
    return item;
}

// One step forward for a bump. A draft skips confirmed and goes straight to preparing, as a
// confirmed order does; completed and cancelled have no next step, which bump turns into a
// refusal.
std::optional<OrderStatus> nextStatus(OrderStatus status) {
    switch (status) {
        case OrderStatus::draft:
        case OrderStatus::confirmed: return OrderStatus::preparing;
        case OrderStatus::preparing: return OrderStatus::ready;
        case OrderStatus::ready:
        case OrderStatus::paymentWaiting: return OrderStatus::completed;
        case OrderStatus::completed:
        case OrderStatus::cancelled: return std::nullopt;
    }
    return std::nullopt;
}

// Where a recall goes when the request names no target. A completed order goes back to preparing,
// not to ready. Draft, confirmed, paymentWaiting and cancelled have no default, so recalling from
// them needs an explicit target.
std::optional<OrderStatus> defaultRecallTarget(OrderStatus status) {
    switch (status) {
        case OrderStatus::preparing: return OrderStatus::confirmed;
        case OrderStatus::ready:
        case OrderStatus::completed: return OrderStatus::preparing;
        default: return std::nullopt;
    }
}

// Carries one product's reads out of the database closure. An empty product means the rest was not
// read; empty lines mean no recipe, which is different from a recipe holding an empty list.
struct ProductCard {
    std::optional<Product> product;
    std::vector<std::string> groupIds;
    std::optional<std::vector<db::RecipeLine>> lines;
    std::optional<db::RecipeOutput> output;
};

}  // namespace

std::string recallTargetRefusal() {
    std::string detail = "targetStatus faqat quyidagilardan biri: ";
    for (std::size_t i = 0; i < kRecallTargets.size(); ++i) {
        if (i > 0) detail += ", ";
        detail += enumName(kRecallTargets[i]);
    }
    return detail;
}

// Both sides are put in upper case, so the case of the request's text does not matter. Text that
// matches no target throws, and recall calls this before it writes anything.
OrderStatus parseRecallTarget(const std::string& text) {
    const std::string upper = asciiUpper(text);
    for (OrderStatus target : kRecallTargets) {
        if (asciiUpper(enumName(target)) == upper) return target;
    }
    throw RequestInvalid(recallTargetRefusal());
}

// What the status moves need to know about an order. When the order is empty, the other fields
// keep their defaults; a version of 0 can also mean that no version was found for an existing
// order.
struct KdsService::OrderRead {
    std::optional<Order> order;
    std::int64_t version = 0;
    ProductGroups groups;
    TableNumbers tableNumbers;
};

// The change the write service is asked for, and the lines a "ready" made ready first.
struct KdsService::ResolvedTarget {
    OrderStatus target = OrderStatus::ready;
    std::vector<std::string> plated;
};

KdsService::KdsService(std::string deviceId, std::shared_ptr<db::AppDatabase> database,
                       std::shared_ptr<EventBus> bus, std::shared_ptr<OrderWriteService> orders)
    : deviceId_(std::move(deviceId)), database_(std::move(database)), bus_(std::move(bus)),
      orders_(std::move(orders)) {}

// ---- small reads ----

QCoro::Task<OrderedJson> KdsService::groups() {
    auto list = [](db::Db& c) { return db::KdsGroupsDao{}.listAll(c); };
    auto listing = database_->run(std::move(list));
    std::vector<db::KdsGroupRow> rows = co_await std::move(listing);
    std::erase_if(rows, [](const db::KdsGroupRow& row) { return !row.active; });
    // The sort is stable, so groups that share a displayOrder keep the order in which the DAO
    // listed them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.displayOrder < b.displayOrder; });
    OrderedJson answer = OrderedJson::array();
    for (const db::KdsGroupRow& row : rows) {
        answer.push_back(OrderedJson{{"id", row.id},
                                     {"name", row.name},
                                     {"color", row.color ? OrderedJson(*row.color) : nullptr},
                                     {"displayOrder", row.displayOrder}});
    }
    co_return answer;
}

QCoro::Task<OrderedJson> KdsService::productCard(std::string productId) {
    // The id is copied rather than moved, because the not-found message below still needs it.
    auto read = [id = productId](db::Db& c) {
        ProductCard card;
        card.product = db::ProductsDao{}.findById(c, id);
        if (!card.product) return card;
        card.groupIds = db::ProductKdsGroupsDao{}.groupIdsForProduct(c, id);
        card.lines = db::RecipesDao{}.linesForProduct(c, id);
        // The output is read only for a product with a recipe, since the answer uses it nowhere
        // else.
        if (card.lines) card.output = db::RecipesDao{}.outputForProduct(c, id);
        return card;
    };
    auto reading = database_->run(std::move(read));
    const ProductCard card = co_await std::move(reading);
    if (!card.product) throw RecordNotFound("Product " + productId + " not found");
    const Product& p = *card.product;
    OrderedJson answer = OrderedJson::object();
    answer["id"] = p.id;
    answer["name"] = p.name;
    answer["nameEn"] = textOrNull(p.nameEn);
    answer["nameRu"] = textOrNull(p.nameRu);
    answer["description"] = textOrNull(p.description);
    answer["descriptionEn"] = textOrNull(p.descriptionEn);
    answer["descriptionRu"] = textOrNull(p.descriptionRu);
    answer["image"] = textOrNull(p.image);
    answer["kdsGroupIds"] = card.groupIds;
    if (!card.lines) {
        answer["recipe"] = nullptr;
    } else {
        OrderedJson items = OrderedJson::array();
        for (const db::RecipeLine& line : *card.lines) {
            items.push_back(OrderedJson{{"ingredientId", line.ingredientId},
                                        {"name", line.ingredientName},
                                        {"uom", textOrNull(line.baseUom)},
                                        {"grossQuantity", line.grossQuantity},
                                        {"netQuantity", line.netQuantity},
                                        {"optional", line.optional},
                                        {"semiFinished", line.hasRecipe}});
        }
        // A recipe without stored output still answers with both output fields, filled from a
        // default RecipeOutput.
        const db::RecipeOutput output = card.output.value_or(db::RecipeOutput{});
        answer["recipe"] = OrderedJson{{"outputQuantity", output.quantity},
                                       {"outputUom", textOrNull(output.uom)},
                                       {"items", std::move(items)}};
    }
    co_return answer;
}

// ---- acknowledgements ----

QCoro::Task<DateTime> KdsService::acknowledgeStop(std::string orderId,
                                                  std::optional<std::string> deviceId) {
    // The order is looked up before the device id is checked, so an unknown order is reported as
    // not found even when the header is missing too.
    auto find = [orderId](db::Db& c) { return db::OrdersDao{}.findById(c, orderId).has_value(); };
    auto finding = database_->run(std::move(find));
    const bool exists = co_await std::move(finding);
    if (!exists) throw RecordNotFound("Order " + orderId + " not found");
    if (!deviceId) throw RequestInvalid("X-Device-Id header required");
    // One instant is taken for both the acknowledgement and the answer, so the two cannot differ
    // by the time spent waiting.
    const DateTime now = DateTime::now();
    auto ack = [orderId, device = *deviceId, now](db::Db& c) {
        db::KdsStopAcksDao{}.ack(c, orderId, device, now);
    };
    auto acking = database_->run(std::move(ack));
    co_await std::move(acking);
    co_return now;
}

QCoro::Task<AcknowledgedCancellation>
KdsService::acknowledgeCancellation(std::string cancellationId) {
    const DateTime now = DateTime::now();
    auto ack = [id = cancellationId, now](db::Db& c) {
        return db::KitchenCancellationsDao{}.ackForKds(c, id, now);
    };
    auto acking = database_->run(std::move(ack));
    const std::optional<db::KitchenCancellationRow> row = co_await std::move(acking);
    // The check comes before the announcement, so an unknown cancellation is never announced as
    // acknowledged.
    if (!row) throw RecordNotFound("Cancellation " + cancellationId + " not found");
    announce(bus_.get(), WsEventType::orderItemsChanged,
             OrderedJson{
                 {"orderId", row->orderId}, {"cancellationId", cancellationId}, {"acked", true}});
    // The time held by the returned row wins over the one taken above, which stands in only when
    // the row carries none.
    co_return AcknowledgedCancellation{row->id, row->orderId, row->kdsAckedAt.value_or(now)};
}

// ---- status moves ----

QCoro::Task<KdsService::OrderRead> KdsService::readOrder(std::string orderId) {
    auto read = [orderId](db::Db& c) {
        OrderRead found;
        found.order = db::OrdersDao{}.findById(c, orderId);
        if (!found.order) return found;
        found.version = db::OrdersDao{}.currentVersion(c, orderId).value_or(0);
        found.groups = groupsForOrder(c, *found.order);
        found.tableNumbers = singleTableNumber(c, *found.order);
        return found;
    };
    auto reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

// A "ready" readies this monitor's fired lines first; the order itself becomes ready only when
// every group's kitchen work is ready, otherwise it stays in preparation.
QCoro::Task<KdsService::ResolvedTarget> KdsService::resolveReadyTarget(std::string orderId,
                                                                       OrderStatus wanted,
                                                                       ProductGroups groups,
                                                                       GroupSet selected) {
    // Other targets need no work on lines: they pass through unchanged with an empty plated list,
    // and the database is not asked.
    if (wanted != OrderStatus::ready) co_return ResolvedTarget{.target = wanted};
    auto plate = [orderId, groups, selected](db::Db& c) {
        ResolvedTarget resolved;
        auto change = [&](const Order& order) -> std::optional<std::vector<OrderItem>> {
            std::vector<OrderItem> items = order.items;
            for (OrderItem& item : items) {
                // Lines not fired yet and lines of other groups are left alone, so a monitor
                // cannot ready another station's work.
                if (!isFiredToKitchen(item) || !isMine(groups, item.productId, selected)) continue;
                // Lines already ready are skipped, which keeps plated to the lines this call
                // really changed; a later announcement depends on that list being empty or not.
                if (normalizeKitchenStatus(item.itemStatus) == kitchen_status::ready) continue;
                // No unit count is given, so the line's full fired quantity becomes ready, even if
                // part of it was ready before.
                item = applyKitchenStatus(std::move(item), kitchen_status::ready, std::nullopt);
                resolved.plated.push_back(item.id);
            }
            if (resolved.plated.empty()) return std::nullopt;
            return items;
        };
        db::OrdersDao{}.mutateItems(c, orderId, change);
        // Read again after the change, so that the readiness test below counts the lines just made
        // ready.
        const std::optional<Order> after = db::OrdersDao{}.findById(c, orderId);
        if (!after) return resolved;
        // These orders keep their own status as the target. The apply step then sees no difference
        // and asks for no status change, though the lines made ready above stay ready.
        if (after->status == OrderStatus::paymentWaiting ||
            after->status == OrderStatus::completed) {
            resolved.target = after->status;
        } else {
            // Take a preparing order with one bar line and one grill line. A bump at the bar while
            // the grill cooks resolves to preparing, so the order does not move; the grill's bump
            // then finds all fired lines ready and resolves to ready.
            resolved.target =
                allFiredReady(*after, groups) ? OrderStatus::ready : OrderStatus::preparing;
        }
        return resolved;
    };
    auto plating = database_->run(std::move(plate));
    co_return co_await std::move(plating);
}

// Asks the write service for the target when the order is elsewhere; returns the version after.
QCoro::Task<std::int64_t>
KdsService::applyResolvedStatus(std::string orderId, ResolvedTarget resolved, bool recall,
                                std::optional<std::string> idempotencyKey) {
    // Status and version are read afresh instead of being passed in, because the callers may have
    // written the order's lines since their own read.
    auto read = [orderId](db::Db& c) {
        return std::make_pair(db::OrdersDao{}.findById(c, orderId),
                              db::OrdersDao{}.currentVersion(c, orderId).value_or(0));
    };
    auto reading = database_->run(std::move(read));
    const auto [order, stored] = co_await std::move(reading);
    std::int64_t version = stored;
    // No change is requested when the order is gone or already at the target. The version just
    // read is then returned, which is 0 if none was found.
    if (order && order->status != resolved.target) {
        StatusChangeOptions options;
        // A caller's key is passed on so that its repeats can be recognised; without one, each
        // call gets a new key and counts as a separate request.
        options.idempotencyKey = idempotencyKey ? idempotencyKey : newUuid();
        options.enforceCompletionLock = false;
        options.recall = recall;
        auto changing =
            orders_->changeStatus(orderId, resolved.target, stored, deviceId_, std::move(options));
        const OrderWriteResult written = co_await std::move(changing);
        version = written.version;
        // The status the order has now: a declined move must not read as done.
        announce(bus_.get(), WsEventType::orderUpdated,
                 OrderedJson{{"orderId", orderId},
                             {"status", enumName(written.order.status)},
                             {"version", version}});
    }
    // Independent of the status change above: when a monitor readied its lines but the order
    // stayed in preparation, this is the announcement that goes out.
    if (!resolved.plated.empty())
        announce(bus_.get(), WsEventType::orderItemsChanged, OrderedJson{{"orderId", orderId}});
    co_return version;
}

// The order wire of an action's answer: the order as stored after it (the one read before
// when it has gone since).
QCoro::Task<OrderedJson> KdsService::actionAnswer(OrderRead before, GroupSet selected,
                                                  std::int64_t version) {
    // The order in before must be present; bump and recall throw earlier when it is not. The
    // groups and table numbers of that first read are reused, and only the order itself is taken
    // from the new one.
    auto rereading = readOrder(before.order->id);
    OrderRead after = co_await std::move(rereading);
    const Order& order = after.order ? *after.order : *before.order;
    co_return orderToWire(order, before.groups, selected, before.tableNumbers, version);
}

QCoro::Task<OrderedJson> KdsService::itemStatus(std::string orderId, std::string itemId,
                                                std::string status,
                                                std::optional<std::int64_t> units,
                                                std::optional<std::string> idempotencyKey) {
    // Keeps the two failures apart: an empty order means the order was not found, while an order
    // with an empty item means the line was not in it.
    struct ItemWrite {
        std::optional<Order> order;
        std::optional<OrderItem> item;
        ProductGroups groups;
        TableNumbers tableNumbers;
    };
    auto write = [orderId, itemId, status, units](db::Db& c) {
        ItemWrite result;
        auto change = [&](const Order& order) -> std::optional<std::vector<OrderItem>> {
            std::vector<OrderItem> items = order.items;
            const auto it = std::find_if(items.begin(), items.end(),
                                         [&](const OrderItem& i) { return i.id == itemId; });
            // Leaving without a list also leaves result.item empty, which becomes the item's
            // not-found error after the closure has finished.
            if (it == items.end()) return std::nullopt;
            *it = applyKitchenStatus(std::move(*it), status, units);
            result.item = *it;
            return items;
        };
        result.order = db::OrdersDao{}.mutateItems(c, orderId, change);
        // Groups and table numbers are looked up only when the line was changed, since either
        // failure throws before they are used.
        if (result.order && result.item) {
            result.groups = groupsForOrder(c, *result.order);
            result.tableNumbers = singleTableNumber(c, *result.order);
        }
        return result;
    };
    auto writing = database_->run(std::move(write));
    const ItemWrite written = co_await std::move(writing);
    if (!written.order) throw RecordNotFound("Order " + orderId + " not found");
    if (!written.item) throw RecordNotFound("Item " + itemId + " not found in order " + orderId);
    const Order& order = *written.order;
    const OrderItem& item = *written.item;
    // The event status comes from the changed line and not from the request: readying 1 of 3 fired
    // units is announced as cooking.
    const std::string newStatus(normalizeKitchenStatus(item.itemStatus));
    const bool ready = allFiredReady(order, written.groups);

    announce(bus_.get(), WsEventType::orderItemsChanged,
             OrderedJson{{"orderId", orderId}, {"itemId", itemId}, {"itemStatus", newStatus}});
    KitchenItemStatusEvent event{.orderId = orderId,
                                 .itemId = itemId,
                                 .itemStatus = newStatus,
                                 .itemName = kitchenItemName(item),
                                 .waiterId = order.waiterId,
                                 .orderNumber = order.orderNumber,
                                 .allFiredReady = ready,
                                 .readyQuantity = item.readyQuantity,
                                 .firedQuantity = item.firedQuantity};
    // An order without a table, or one whose table has no known number, sends the event with
    // tableNumber left as it was built.
    if (order.tableId) {
        if (const auto it = written.tableNumbers.find(*order.tableId);
            it != written.tableNumbers.end())
            event.tableNumber = it->second;
    }
    announce(bus_.get(), WsEventType::orderItemStatusChanged, event.toWire());

    std::optional<OrderStatus> follow;
    // The order's status does not follow its lines once it is cancelled, waiting for payment or
    // completed; the line's own change above still stands.
    const bool settled = order.status == OrderStatus::cancelled ||
                         order.status == OrderStatus::paymentWaiting ||
                         order.status == OrderStatus::completed;
    // Readying the last cooking line of a preparing order moves the order to ready. Taking a unit
    // back from that line moves it from ready to preparing. At most one of these two conditions
    // can hold, as they need opposite values of ready.
    if (!settled && ready && order.status != OrderStatus::ready) follow = OrderStatus::ready;
    if (!settled && !ready && order.status == OrderStatus::ready) follow = OrderStatus::preparing;

    std::int64_t version = 0;
    if (follow) {
        // The move back to preparing is passed as a recall, the move to ready is not. The plated
        // list stays empty because the line's change was already announced above.
        auto applying = applyResolvedStatus(orderId, ResolvedTarget{.target = *follow},
                                            *follow == OrderStatus::preparing, idempotencyKey);
        version = co_await std::move(applying);
    }
    // The follow-up may have moved the order, so the answer's order fields come from a new read,
    // with the order from the item write standing in if it has gone.
    auto rereading = readOrder(orderId);
    const OrderRead after = co_await std::move(rereading);
    // After a follow-up the version it returned is kept; otherwise the one just read is used.
    if (!follow) version = after.version;
    const Order& current = after.order ? *after.order : order;
    const std::vector<std::string>& own = groupsOf(written.groups, item.productId);

    OrderedJson answer = OrderedJson::object();
    answer["orderId"] = orderId;
    answer["itemId"] = itemId;
    // This repeats the word asked for. After a partial ready the line itself is still cooking,
    // which the item below shows.
    answer["itemStatus"] = status;
    answer["item"] = itemToWire(item, own, "mine");
    answer["order"] = OrderedJson{{"status", statusWord(current.status)},
                                  {"frozen", current.status == OrderStatus::paymentWaiting},
                                  {"paid", current.status == OrderStatus::completed},
                                  {"stop", current.status == OrderStatus::cancelled},
                                  {"allFiredReady", allFiredReady(current, written.groups)},
                                  {"version", version}};
    co_return answer;
}

QCoro::Task<OrderedJson> KdsService::bump(std::string orderId, GroupSet selected,
                                          std::optional<std::string> idempotencyKey) {
    // This read supplies the starting status, the groups that decide which lines are the
    // monitor's, and the fallback for the answer. It stays intact until actionAnswer takes it over
    // at the end.
    auto reading = readOrder(orderId);
    OrderRead found = co_await std::move(reading);
    if (!found.order) throw RecordNotFound("Order " + orderId + " not found");
    const std::optional<OrderStatus> next = nextStatus(found.order->status);
    if (!next) {
        throw RequestInvalid("Order " + std::string(enumName(found.order->status)) +
                             " dan keyingi status yo'q");
    }
    // Lines are readied before the order's status is applied, because the target depends on how
    // they stand afterwards. Both groups and selected are copied here, as the answer needs them
    // again.
    auto resolving = resolveReadyTarget(orderId, *next, found.groups, selected);
    ResolvedTarget resolved = co_await std::move(resolving);
    auto applying =
        applyResolvedStatus(orderId, std::move(resolved), false, std::move(idempotencyKey));
    const std::int64_t version = co_await std::move(applying);
    auto answering = actionAnswer(std::move(found), std::move(selected), version);
    co_return co_await std::move(answering);
}

QCoro::Task<OrderedJson> KdsService::recall(std::string orderId, GroupSet selected,
                                            std::optional<std::string> targetText,
                                            std::optional<std::string> idempotencyKey) {
    auto reading = readOrder(orderId);
    OrderRead found = co_await std::move(reading);
    if (!found.order) throw RecordNotFound("Order " + orderId + " not found");
    // A target named in the request takes precedence over the default, and the default depends on
    // the status just read.
    const std::optional<OrderStatus> target = targetText
                                                  ? std::optional(parseRecallTarget(*targetText))
                                                  : defaultRecallTarget(found.order->status);
    if (!target) throw RequestInvalid("Recall mumkin emas");
    // A billed order accepts ready as its only recall target. Resolving then readies the monitor's
    // lines but keeps paymentWaiting, so the bill is not reopened from here.
    if (found.order->status == OrderStatus::paymentWaiting && *target != OrderStatus::ready) {
        throw RequestInvalid(
            "Hisob chiqarilgan — uni faqat kassir \"OCHISH\" tugmasi bilan ochadi");
    }
    auto resolving = resolveReadyTarget(orderId, *target, found.groups, selected);
    ResolvedTarget resolved = co_await std::move(resolving);
    // The true marks this as a recall for the write service; bump takes the same step with false.
    auto applying =
        applyResolvedStatus(orderId, std::move(resolved), true, std::move(idempotencyKey));
    const std::int64_t version = co_await std::move(applying);
    auto answering = actionAnswer(std::move(found), std::move(selected), version);
    co_return co_await std::move(answering);
}

}  // namespace kelmor
