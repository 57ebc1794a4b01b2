// The kitchen display's writes: item kitchen statuses written into the stored order, and order
// status moves asked of the order write service in the server's own name.
#include "core/enums/enum_traits.h"
#include "core/rules/kitchen_item_status.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/core/services/event_bus.h"
#include "server/features/orders/order_write_service.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/kds_wire_p.h"
#include "server/rest/routes/order_write_refusals.h"

#include "core/utils/text.h"

#include <nlohmann/json.hpp>

#include <QUuid>

#include <algorithm>
#include <array>
#include <climits>
#include <exception>
#include <utility>

namespace kelmor::kds {

// Every awaited task below is named before its co_await, and names are unique within each
// coroutine: GCC 12 mishandles temporaries of a co_await expression.

namespace {

// Both the accepted recall targets and the list shown in the refusal text come from here. Draft,
// paymentWaiting and completed are absent, so a request cannot name them.
constexpr std::array<OrderStatus, 4> kRecallTargets = {
    OrderStatus::confirmed, OrderStatus::preparing, OrderStatus::ready, OrderStatus::cancelled};

std::string newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// Joins the names from the same array that parseRecallTarget searches, so the message and the
// check cannot drift apart.
std::string recallTargetRefusal() {
    std::string detail = "targetStatus faqat quyidagilardan biri: ";
    for (std::size_t i = 0; i < kRecallTargets.size(); ++i) {
        if (i > 0) detail += ", ";
        detail += enumName(kRecallTargets[i]);
    }
    return detail;
}

// The recall target named by the text, ignoring case but not blanks.
OrderStatus parseRecallTarget(const std::string& text) {
    // Both sides are upper-cased, so "Ready" and "READY" match alike, while " ready" with its
    // blank falls through to the refusal.
    const std::string upper = asciiUpper(text);
    for (OrderStatus target : kRecallTargets) {
        if (asciiUpper(enumName(target)) == upper) return target;
    }
    throw ApiException::badRequest(recallTargetRefusal());
}

// The kitchen status rule for one line: status S with an optional count U of units.
OrderItem applyKitchenStatus(OrderItem item, std::string_view status,
                             std::optional<std::int64_t> units) {
    // A line with no fired units has nothing to count, so only the status word is stored and the
    // ready count stays untouched.
    if (item.firedQuantity == 0) {
        item.itemStatus = std::string(status);
        return item;
    }
    const std::int64_t fired = item.firedQuantity;
    if (status == kitchen_status::ready) {
        // Adds the units, or the whole fired count when none are given, and clamps to the fired
        // count. With 5 fired and 2 ready, 2 more units give 4 and the line stays cooking; a call
        // without units gives 7, clamped to 5, and the line is ready.
        const std::int64_t ready =
            std::clamp<std::int64_t>(item.readyQuantity + units.value_or(fired), 0, fired);
        item.readyQuantity = ready;
        item.itemStatus =
            std::string(ready < fired ? kitchen_status::cooking : kitchen_status::ready);
    } else {
        // Pending and cooking take units back. Without a count all the ready units go; with 4
        // ready and a count of 1, 3 remain. The requested word is stored even when some units are
        // still ready.
        item.readyQuantity = std::clamp<std::int64_t>(
            item.readyQuantity - units.value_or(item.readyQuantity), 0, fired);
        item.itemStatus = std::string(status);
    }
    return item;
}

// What an action needs to know about an order. When the order is not found, the version stays 0
// and both lookups stay empty, so callers test the order first.
struct OrderRead {
    std::optional<Order> order;
    std::int64_t version = 0;
    ProductGroups groups;
    TableNumbers tableNumbers;
};

// Loads the order, its version, its product groups and its table number in one database job. The
// job captures the id by value because it is passed on and runs apart from this frame's locals.
QCoro::Task<OrderRead> readOrder(ContextPtr ctx, std::string orderId) {
    auto read = [orderId](db::Db& c) {
        OrderRead found;
        found.order = db::OrdersDao{}.findById(c, orderId);
        if (!found.order) return found;
        found.version = db::OrdersDao{}.currentVersion(c, orderId).value_or(0);
        found.groups = groupsForOrder(c, *found.order);
        found.tableNumbers = singleTableNumber(c, *found.order);
        return found;
    };
    auto reading = ctx->database->run(std::move(read));
    co_return co_await std::move(reading);
}

// The change the write service is asked for, and the lines a "ready" made ready first.
struct ResolvedTarget {
    // The default matters when the order has gone by the time its lines are readied: the target
    // stays ready, and applyResolvedStatus then finds no order and asks for no move.
    OrderStatus target = OrderStatus::ready;
    std::vector<std::string> plated;
};

// A "ready" readies this monitor's fired lines first; the order itself becomes ready only when
// every group's kitchen work is ready, otherwise it stays in preparation.
QCoro::Task<ResolvedTarget> resolveReadyTarget(ContextPtr ctx, std::string orderId,
                                               OrderStatus wanted, ProductGroups groups,
                                               GroupSet selected) {
    // Only "ready" touches the lines; each other target passes straight through with no plated
    // lines.
    if (wanted != OrderStatus::ready) co_return ResolvedTarget{.target = wanted};
    auto plate = [orderId, groups, selected](db::Db& c) {
        ResolvedTarget resolved;
        auto change = [&](const Order& order) -> std::optional<std::vector<OrderItem>> {
            std::vector<OrderItem> items = order.items;
            for (OrderItem& item : items) {
                // Lines not yet fired and lines of groups this monitor did not select are left
                // alone, so one station cannot finish another station's work.
                if (!isFiredToKitchen(item) || !isMine(groups, item.productId, selected)) continue;
                // Lines that are ready already are skipped, so the plated list names only real
                // changes and decides whether an items event is sent later.
                if (normalizeKitchenStatus(item.itemStatus) == kitchen_status::ready) continue;
                item = applyKitchenStatus(std::move(item), kitchen_status::ready, std::nullopt);
                resolved.plated.push_back(item.id);
            }
            // Returning none asks for no item write when there was nothing to make ready.
            if (resolved.plated.empty()) return std::nullopt;
            return items;
        };
        db::OrdersDao{}.mutateItems(c, orderId, change);
        // Reads the order again after the change, so that the check below judges the lines as they
        // are now stored, including those of other stations.
        const std::optional<Order> after = db::OrdersDao{}.findById(c, orderId);
        if (!after) return resolved;
        // A billed or completed order keeps its status: its own status becomes the target, which
        // applyResolvedStatus sees as no move. The lines readied above still count.
        if (after->status == OrderStatus::paymentWaiting ||
            after->status == OrderStatus::completed) {
            resolved.target = after->status;
        } else {
            // If the bar readies its lines while the hot kitchen still has one cooking, the target
            // is preparing; the station that finishes last gets ready.
            resolved.target =
                allFiredReady(*after, groups) ? OrderStatus::ready : OrderStatus::preparing;
        }
        return resolved;
    };
    auto plating = ctx->database->run(std::move(plate));
    co_return co_await std::move(plating);
}

// Asks the write service for the target when the order is elsewhere; returns the version after.
QCoro::Task<std::int64_t> applyResolvedStatus(ContextPtr ctx, std::string orderId,
                                              ResolvedTarget resolved, bool recall,
                                              std::optional<std::string> idempotencyKey) {
    // Status and version are read in one job, so the version handed to the write service belongs
    // to the status compared below.
    auto read = [orderId](db::Db& c) {
        return std::make_pair(db::OrdersDao{}.findById(c, orderId),
                              db::OrdersDao{}.currentVersion(c, orderId).value_or(0));
    };
    auto reading = ctx->database->run(std::move(read));
    const auto [order, stored] = co_await std::move(reading);
    std::int64_t version = stored;
    // A missing order, or one already at the target, causes no write and no orderUpdated event;
    // the version read above is returned.
    if (order && order->status != resolved.target) {
        StatusChangeOptions options;
        // The request's key is passed on when there is one, so a repeated request carries the same
        // key. Otherwise the move gets a fresh one.
        options.idempotencyKey = idempotencyKey ? idempotencyKey : newUuid();
        options.enforceCompletionLock = false;
        options.recall = recall;
        // The exception is carried out of the handler because C++ does not allow co_await inside a
        // catch block, and turning it into a refusal needs an await.
        std::exception_ptr failure;
        std::optional<OrderWriteResult> written;
        try {
            auto changing = ctx->orders->changeStatus(orderId, resolved.target, stored,
                                                      ctx->deviceId, std::move(options));
            written = co_await std::move(changing);
        } catch (...) {
            failure = std::current_exception();
        }
        // The lines after this block dereference the write result, which is empty after a failure.
        // So control must not return from this await normally: it has to end in an exception.
        if (failure) {
            auto refusing = raiseOrderWriteRefusal(ctx->database, orderId, failure);
            co_await std::move(refusing);
        }
        version = written->version;
        // The status the order has now: a declined move must not read as done.
        ctx->bus->emitEvent(WsEventType::orderUpdated,
                            OrderedJson{{"orderId", orderId},
                                        {"status", enumName(written->order.status)},
                                        {"version", version}});
    }
    // Sent even when the status did not move, since resolveReadyTarget may have readied lines
    // while the order stayed in preparation.
    if (!resolved.plated.empty())
        ctx->bus->emitEvent(WsEventType::orderItemsChanged, OrderedJson{{"orderId", orderId}});
    co_return version;
}

// The order wire of an action's answer: the order as stored after it (the one read before
// when it has gone since).
QCoro::Task<OrderedJson> actionAnswer(ContextPtr ctx, OrderRead before, GroupSet selected,
                                      std::int64_t version) {
    // The earlier read must hold an order; the callers have already refused a missing one. Groups
    // and table number are reused from that read, and the version is the one the status step
    // returned.
    auto rereading = readOrder(ctx, before.order->id);
    OrderRead after = co_await std::move(rereading);
    const Order& order = after.order ? *after.order : *before.order;
    co_return orderToWire(order, before.groups, selected, before.tableNumbers, version);
}

// The forward ladder used by bump. Draft and confirmed both start preparation, ready and
// paymentWaiting both complete, and the two final states have no next step.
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

// The step back when the request names no target. A completed order goes to preparing and not to
// ready. The remaining states, paymentWaiting among them, have no default and make recallOne
// refuse.
std::optional<OrderStatus> defaultRecallTarget(OrderStatus status) {
    switch (status) {
        case OrderStatus::preparing: return OrderStatus::confirmed;
        case OrderStatus::ready:
        case OrderStatus::completed: return OrderStatus::preparing;
        default: return std::nullopt;
    }
}

// Recalls a single order for both the single and the bulk route. Refusals leave as ApiException,
// which the bulk route turns into a result row.
QCoro::Task<OrderedJson> recallOne(ContextPtr ctx, std::string orderId, GroupSet selected,
                                   std::optional<std::string> targetText,
                                   std::optional<std::string> idempotencyKey) {
    auto reading = readOrder(ctx, orderId);
    OrderRead found = co_await std::move(reading);
    if (!found.order) throw ApiException::notFound("Order " + orderId + " not found");
    // A given text wins over the default and is refused when it names no allowed target. The
    // default depends on the status just read.
    const std::optional<OrderStatus> target = targetText
                                                  ? std::optional(parseRecallTarget(*targetText))
                                                  : defaultRecallTarget(found.order->status);
    if (!target) throw ApiException::badRequest("Recall mumkin emas");
    // On a billed order only "ready" gets past this check. It readies this monitor's lines, and
    // resolveReadyTarget then keeps the order at paymentWaiting, so the bill is not reopened from
    // the kitchen.
    if (found.order->status == OrderStatus::paymentWaiting && *target != OrderStatus::ready) {
        throw ApiException::badRequest(
            "Hisob chiqarilgan — uni faqat kassir \"OCHISH\" tugmasi bilan ochadi");
    }
    auto resolving = resolveReadyTarget(ctx, orderId, *target, found.groups, selected);
    ResolvedTarget resolved = co_await std::move(resolving);
    auto applying =
        applyResolvedStatus(ctx, orderId, std::move(resolved), true, std::move(idempotencyKey));
    const std::int64_t version = co_await std::move(applying);
    // The read result is moved only here, after its groups were copied for the resolving step;
    // moving it earlier would leave that step without them.
    auto answering = actionAnswer(ctx, std::move(found), std::move(selected), version);
    co_return co_await std::move(answering);
}

}  // namespace

// Writes the line first, then announces it, then lets the order's status follow its lines. The
// events therefore describe a stored change even if the following status move is refused.
QCoro::Task<HttpResponse> itemStatus(ContextPtr ctx, HttpRequest request) {
    const std::string orderId = request.param("orderId");
    const std::string itemId = request.param("itemId");
    const OrderedJson body = readJsonBody(request);
    const auto statusValue = body.find("status");
    if (statusValue == body.end() || !statusValue->is_string())
        throw ApiException::badRequest("status field is required");
    // Trimmed and upper-cased before the check, so " ready " is accepted here, unlike a recall
    // target.
    const std::string status = asciiUpper(trimAscii(statusValue->get<std::string>()));
    if (status != kitchen_status::pending && status != kitchen_status::cooking &&
        status != kitchen_status::ready) {
        throw ApiException::badRequest("status faqat quyidagilardan biri: PENDING, COOKING, READY");
    }
    std::optional<std::int64_t> units;
    // A missing or null quantity leaves the count unset, which applyKitchenStatus reads as the
    // whole line.
    if (const auto it = body.find("quantity"); it != body.end() && !it->is_null()) {
        const bool positive = (it->is_number_unsigned() && it->get<std::uint64_t>() >= 1) ||
                              (it->is_number_integer() && it->get<std::int64_t>() >= 1);
        // Refuses 0, negatives, fractions such as 2.0 and non-numbers. An unsigned value above the
        // signed maximum is refused as well, because the conversion below could not hold it.
        if (!positive || (it->is_number_unsigned() &&
                          it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
            throw ApiException::badRequest("quantity musbat butun son bo'lishi kerak");
        units = it->get<std::int64_t>();
    }

    // Two separate optionals tell a missing order from a missing line, so each gets its own 404.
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
            // An unknown line asks for no write and leaves the result's item empty, which is what
            // the second 404 tests.
            if (it == items.end()) return std::nullopt;
            *it = applyKitchenStatus(std::move(*it), status, units);
            result.item = *it;
            return items;
        };
        result.order = db::OrdersDao{}.mutateItems(c, orderId, change);
        if (result.order && result.item) {
            result.groups = groupsForOrder(c, *result.order);
            result.tableNumbers = singleTableNumber(c, *result.order);
        }
        return result;
    };
    auto writing = ctx->database->run(std::move(write));
    const ItemWrite written = co_await std::move(writing);
    if (!written.order) throw ApiException::notFound("Order " + orderId + " not found");
    if (!written.item)
        throw ApiException::notFound("Item " + itemId + " not found in order " + orderId);
    const Order& order = *written.order;
    const OrderItem& item = *written.item;
    // The events carry the line's stored status, which can differ from the request: READY for 1 of
    // 3 fired units, with none ready before, leaves the line cooking.
    const std::string newStatus(normalizeKitchenStatus(item.itemStatus));
    const bool ready = allFiredReady(order, written.groups);

    ctx->bus->emitEvent(
        WsEventType::orderItemsChanged,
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
    // The table number is filled only when the order has a table and its number was found;
    // otherwise the event keeps its default.
    if (order.tableId) {
        if (const auto it = written.tableNumbers.find(*order.tableId);
            it != written.tableNumbers.end())
            event.tableNumber = it->second;
    }
    ctx->bus->emitEvent(WsEventType::orderItemStatusChanged, event.toWire());

    std::optional<OrderStatus> follow;
    // Cancelled, billed and completed orders do not follow their lines; a late tap in the kitchen
    // changes the line alone.
    const bool settled = order.status == OrderStatus::cancelled ||
                         order.status == OrderStatus::paymentWaiting ||
                         order.status == OrderStatus::completed;
    // The order follows in both directions. The last fired line becoming ready moves a preparing
    // order to ready, and taking a unit back on a ready order returns it to preparing.
    if (!settled && ready && order.status != OrderStatus::ready) follow = OrderStatus::ready;
    if (!settled && !ready && order.status == OrderStatus::ready) follow = OrderStatus::preparing;

    std::int64_t version = 0;
    if (follow) {
        // The step back to preparing is flagged as a recall, the step forward is not. No plated
        // lines are passed, because the items event has already gone out above.
        auto applying = applyResolvedStatus(ctx, orderId, ResolvedTarget{.target = *follow},
                                            *follow == OrderStatus::preparing,
                                            request.header("idempotency-key"));
        version = co_await std::move(applying);
    }
    auto rereading = readOrder(ctx, orderId);
    const OrderRead after = co_await std::move(rereading);
    // With no follow-up move there is no version from the write service, so the one just reread is
    // used.
    if (!follow) version = after.version;
    const Order& current = after.order ? *after.order : order;
    const std::vector<std::string>& own = groupsOf(written.groups, item.productId);

    OrderedJson answer = OrderedJson::object();
    answer["orderId"] = orderId;
    answer["itemId"] = itemId;
    // Echoes the status asked for, while "item" below shows what the line really holds after the
    // count was applied.
    answer["itemStatus"] = status;
    answer["item"] = itemToWire(item, own, "mine");
    answer["order"] = OrderedJson{{"status", statusWord(current.status)},
                                  {"frozen", current.status == OrderStatus::paymentWaiting},
                                  {"paid", current.status == OrderStatus::completed},
                                  {"stop", current.status == OrderStatus::cancelled},
                                  {"allFiredReady", allFiredReady(current, written.groups)},
                                  {"version", version}};
    co_return jsonOk(answer);
}

// Moves the order one step forward. From preparing, the step readies only this monitor's lines,
// and the order stays in preparation while other stations still have fired work.
QCoro::Task<HttpResponse> bump(ContextPtr ctx, HttpRequest request) {
    const GroupSet selected = requireGroupIds(request);
    const std::string orderId = request.param("id");
    auto reading = readOrder(ctx, orderId);
    OrderRead found = co_await std::move(reading);
    if (!found.order) throw ApiException::notFound("Order " + orderId + " not found");
    const std::optional<OrderStatus> next = nextStatus(found.order->status);
    // Completed and cancelled orders have no next step and are refused before anything is written.
    if (!next) {
        throw ApiException::badRequest("Order " + std::string(enumName(found.order->status)) +
                                       " dan keyingi status yo'q");
    }
    // A ready step may resolve to preparing. For an order already in preparation that means no
    // status write, just an items event if lines were readied.
    auto resolving = resolveReadyTarget(ctx, orderId, *next, found.groups, selected);
    ResolvedTarget resolved = co_await std::move(resolving);
    auto applying = applyResolvedStatus(ctx, orderId, std::move(resolved), false,
                                        request.header("idempotency-key"));
    const std::int64_t version = co_await std::move(applying);
    auto answering = actionAnswer(ctx, std::move(found), selected, version);
    co_return jsonOk(co_await std::move(answering));
}

QCoro::Task<HttpResponse> recall(ContextPtr ctx, HttpRequest request) {
    const GroupSet selected = requireGroupIds(request);
    auto recalling =
        recallOne(ctx, request.param("id"), selected, request.queryParam("targetStatus"),
                  request.header("idempotency-key"));
    co_return jsonOk(co_await std::move(recalling));
}

// Checks the whole body before the first write, then recalls the orders one after another and
// answers with a row for each distinct id.
QCoro::Task<HttpResponse> bulkStatus(ContextPtr ctx, HttpRequest request) {
    constexpr std::size_t kMaxOrders = 200;
    const GroupSet selected = requireGroupIds(request);
    const OrderedJson body = readJsonBody(request);
    const auto idsValue = body.find("orderIds");
    if (idsValue == body.end() || !idsValue->is_array() || idsValue->empty())
        throw ApiException::badRequest("orderIds bo'sh bo'lmagan ro'yxat bo'lishi kerak");
    // The limit counts the list as sent, duplicates included.
    if (idsValue->size() > kMaxOrders) {
        throw ApiException::badRequest(
            "Bir so'rovda 200 tadan ortiq buyurtma bo'lishi mumkin emas");
    }
    std::vector<std::string> ids;
    for (const OrderedJson& element : *idsValue) {
        // An id that is not a string is taken as its JSON text, so 42 and "42" count as the same
        // order. The first occurrence keeps its place, and the linear search stays cheap under the
        // limit above.
        std::string id = element.is_string() ? element.get<std::string>() : element.dump();
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    const auto targetValue = body.find("targetStatus");
    // A missing, null or blank target gets the "required" message; a value of another type gets
    // the list of allowed names instead.
    if (targetValue == body.end() || targetValue->is_null() ||
        (targetValue->is_string() && trimAscii(targetValue->get<std::string>()).empty()))
        throw ApiException::badRequest("targetStatus majburiy");
    if (!targetValue->is_string()) throw ApiException::badRequest(recallTargetRefusal());
    const std::string targetText = targetValue->get<std::string>();
    // Called only for its exception: a bad target refuses the batch before any order has moved,
    // rather than once per row.
    parseRecallTarget(targetText);

    // Each order's change is its own write towards the cloud, so each needs its own key: one
    // key for the whole batch would let the cloud keep only the first order's change.
    const std::optional<std::string> requestKey = request.header("idempotency-key");
    OrderedJson results = OrderedJson::array();
    for (const std::string& id : ids) {
        // Request key "k1" and order "o7" give "k1:o7", so a repeated batch uses the same key for
        // each order again. Without a request key this stays empty and applyResolvedStatus creates
        // one if it needs to write.
        std::optional<std::string> key;
        if (requestKey) key = *requestKey + ":" + id;
        std::optional<ApiException> refusal;
        OrderedJson wire;
        // Only an ApiException becomes a row, and the loop goes on with the next order. Any other
        // exception ends the request, while the changes of the orders before it remain.
        try {
            auto recalling = recallOne(ctx, id, selected, targetText, key);
            wire = co_await std::move(recalling);
        } catch (const ApiException& e) {
            refusal = e;
        }
        if (refusal) {
            results.push_back(OrderedJson{{"orderId", id},
                                          {"ok", false},
                                          {"statusCode", refusal->status()},
                                          {"error", refusal->detail()}});
        } else {
            results.push_back(
                OrderedJson{{"orderId", id}, {"ok", true}, {"order", std::move(wire)}});
        }
    }
    co_return jsonOk(OrderedJson{{"results", std::move(results)}});
}

}  // namespace kelmor::kds
