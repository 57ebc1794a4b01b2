#include "server/rest/routes/kds_routes.h"

#include "core/models/restaurant_table.h"
#include "core/models/room.h"
#include "core/models/user.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/kds_stop_acks_dao.h"
#include "local_db/src/dao/kitchen_cancellations_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/recipes_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/rooms_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/profile_cache.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/kds_wire_p.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace kelmor {

// Every awaited task below is named before its co_await: GCC 12 mishandles temporaries of a
// co_await expression.

namespace {

const Logger kLog{"kds_routes"};

using namespace kds;

constexpr std::int64_t kDefaultTargetMinutes = 20;

// Absent or not an integer: the default; 0 or less: 1; otherwise at most `max`.
std::int64_t clampParam(const std::optional<std::string>& text, std::int64_t fallback,
                        std::int64_t max) {
    if (!text || text->empty()) return fallback;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc{} || ptr != end) return fallback;
    if (value <= 0) return 1;
    return std::min(value, max);
}

std::int64_t targetMinutes(const std::optional<OrderedJson>& settings, const char* key) {
    if (!settings || !settings->is_object()) return kDefaultTargetMinutes;
    const auto it = settings->find(key);
    if (it == settings->end()) return kDefaultTargetMinutes;
    std::int64_t minutes = -1;
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        minutes = it->get<std::int64_t>();
    } else if (it->is_number()) {
        const double truncated = std::trunc(it->get<double>());
        // A number beyond any sensible target is as unusable as a negative one.
        if (truncated >= 0 && truncated < 1e9) minutes = static_cast<std::int64_t>(truncated);
    }
    return minutes < 0 ? kDefaultTargetMinutes : minutes;
}

OrderedJson kitchenTargets(const ContextPtr& ctx) {
    std::optional<OrderedJson> settings;
    try {
        if (ctx->profiles) settings = ctx->profiles->readSettings();
    } catch (const std::exception& e) {
        kLog.warning(std::string("settings read failed: ") + e.what());
    }
    return OrderedJson{
        {"dineIn", targetMinutes(settings, "kitchenTargetMinutesDineIn")},
        {"takeaway", targetMinutes(settings, "kitchenTargetMinutesTakeaway")},
        {"delivery", targetMinutes(settings, "kitchenTargetMinutesDelivery")},
    };
}

// ---- the board ----

struct BoardQuery {
    GroupSet selected;
    std::string deviceId;
    DateTime firedSince;
    DateTime stopSince;
};

struct BoardRead {
    std::vector<BoardEntry> entries;
    ProductGroups groups;
    TableNumbers tableNumbers;
    std::map<std::string, RestaurantTable, std::less<>> tables;
    std::map<std::string, std::string, std::less<>> roomNames;
    std::map<std::string, std::string, std::less<>> staffNames;
    std::map<std::string, std::int64_t, std::less<>> versions;
};

std::vector<std::string> distinctProductIds(const std::vector<Order>& orders) {
    std::vector<std::string> ids;
    std::set<std::string, std::less<>> seen;
    for (const Order& order : orders) {
        for (const OrderItem& item : order.items) {
            if (seen.insert(item.productId).second) ids.push_back(item.productId);
        }
    }
    return ids;
}

std::optional<BoardEntry> classify(const Order& order,
                                   std::vector<db::KitchenCancellationRow> cancellations,
                                   const DateTime& firedSince, const ProductGroups& groups,
                                   const GroupSet& selected, bool stopAcknowledged) {
    const bool cancelled = order.status == OrderStatus::cancelled;
    if (cancelled && stopAcknowledged) return std::nullopt;
    std::vector<OrderItem> items = kitchenItems(order, groups);
    bool anyMine = false;
    std::optional<DateTime> firedAt;
    for (const OrderItem& item : items) {
        anyMine = anyMine || isMine(groups, item.productId, selected);
        if (item.createdAt && (!firedAt || item.createdAt->isBefore(*firedAt)))
            firedAt = *item.createdAt;
    }
    const bool mineCancellation =
        std::any_of(cancellations.begin(), cancellations.end(),
                    [&](const auto& row) { return isMine(groups, row.productId, selected); });
    const bool stop = mineCancellation || (cancelled && anyMine);
    if (!anyMine && !stop) return std::nullopt;
    if (!firedAt) firedAt = order.createdAt;
    if (!stop && firedAt->isBefore(firedSince)) return std::nullopt;
    return BoardEntry{.order = order,
                      .items = std::move(items),
                      .firedAt = *firedAt,
                      .cancellations = std::move(cancellations)};
}

// Every read of the board in one hop, a fixed number of statements whatever the order count.
BoardRead readBoard(db::Db& c, const BoardQuery& q) {
    const db::OrdersDao orders;
    std::vector<Order> candidates;
    std::map<std::string, std::size_t, std::less<>> position;
    auto collect = [&](std::vector<Order> list) {
        for (Order& order : list) {
            if (const auto it = position.find(order.id); it != position.end()) {
                candidates[it->second] = std::move(order);
            } else {
                position.emplace(order.id, candidates.size());
                candidates.push_back(std::move(order));
            }
        }
    };
    collect(orders.listActive(c, {.createdSince = q.firedSince}));
    collect(orders.listCancelledUpdatedSince(c, q.stopSince));
    collect(orders.listCompletedForKitchenSince(c, q.firedSince, q.stopSince));

    const db::ProductKdsGroupsDao bindings;
    BoardRead read;
    read.groups = bindings.groupIdsForProducts(c, distinctProductIds(candidates));
    std::erase_if(candidates, [&](const Order& order) {
        return order.status == OrderStatus::completed && allFiredReady(order, read.groups);
    });

    std::vector<std::string> ids;
    std::vector<std::string> cancelledIds;
    for (const Order& order : candidates) {
        ids.push_back(order.id);
        if (order.status == OrderStatus::cancelled) cancelledIds.push_back(order.id);
    }
    std::map<std::string, std::vector<db::KitchenCancellationRow>, std::less<>> pending;
    std::vector<std::string> missingProducts;
    for (db::KitchenCancellationRow& row :
         db::KitchenCancellationsDao{}.listForKds(c, ids, q.stopSince)) {
        if (!read.groups.contains(row.productId) &&
            std::find(missingProducts.begin(), missingProducts.end(), row.productId) ==
                missingProducts.end()) {
            missingProducts.push_back(row.productId);
        }
        pending[row.orderId].push_back(std::move(row));
    }
    // A removed line's product may be on no remaining item: its bindings still say which
    // boards must see the stop.
    read.groups.merge(bindings.groupIdsForProducts(c, missingProducts));
    const std::set<std::string> acked =
        db::KdsStopAcksDao{}.ackedOrderIds(c, q.deviceId, cancelledIds);

    for (const Order& order : candidates) {
        std::vector<db::KitchenCancellationRow> rows;
        if (auto it = pending.find(order.id); it != pending.end()) rows = std::move(it->second);
        std::optional<BoardEntry> entry =
            classify(order, std::move(rows), q.firedSince, read.groups, q.selected,
                     acked.contains(order.id));
        if (entry) read.entries.push_back(std::move(*entry));
    }

    std::vector<std::string> entryIds;
    bool anyTable = false;
    bool anyWaiter = false;
    for (const BoardEntry& entry : read.entries) {
        entryIds.push_back(entry.order.id);
        anyTable = anyTable || (entry.order.tableId && !entry.order.tableId->empty());
        anyWaiter = anyWaiter || (entry.order.waiterId && !entry.order.waiterId->empty());
    }
    if (anyTable) {
        bool anyRoom = false;
        for (RestaurantTable& table : db::RestaurantTablesDao{}.listAll(c)) {
            read.tableNumbers[table.id] = table.number;
            anyRoom = anyRoom || table.roomId.has_value();
            read.tables.emplace(table.id, std::move(table));
        }
        if (anyRoom) {
            for (const Room& room : db::RoomsDao{}.listActive(c))
                read.roomNames[room.id] = room.name;
        }
    }
    if (anyWaiter) {
        for (const User& user : db::UsersDao{}.listAll(c))
            read.staffNames[user.id] = user.name;
    }
    read.versions = orders.currentVersions(c, entryIds);
    return read;
}

std::optional<std::string> placeNameOf(const BoardRead& read, const Order& order) {
    if (!order.tableId) return std::nullopt;
    const auto table = read.tables.find(*order.tableId);
    if (table == read.tables.end()) return std::nullopt;
    if (table->second.roomId) {
        if (const auto room = read.roomNames.find(*table->second.roomId);
            room != read.roomNames.end()) {
            return room->second + " -> " + table->second.placeName();
        }
    }
    return table->second.placeName();
}

std::optional<std::string> waiterNameOf(const BoardRead& read, const Order& order) {
    if (order.waiterId) {
        if (const auto it = read.staffNames.find(*order.waiterId); it != read.staffNames.end())
            return it->second;
    }
    if (order.tableId) {
        if (const auto it = read.tables.find(*order.tableId); it != read.tables.end())
            return it->second.waiterName;
    }
    return std::nullopt;
}

QCoro::Task<HttpResponse> board(ContextPtr ctx, HttpRequest request) {
    const std::vector<std::string> listed = parseGroupIds(request.queryParam("groupId"));
    const GroupSet selected = requireGroupIds(request);
    const std::int64_t maxAgeHours =
        std::min<std::int64_t>(clampParam(request.queryParam("maxAgeHours"), 12, 72),
                               std::max(1, ctx->kdsActiveMaxAgeHours));
    const std::int64_t stopTtlMinutes = clampParam(request.queryParam("stopTtlMinutes"), 15, 240);
    const DateTime now = DateTime::now();
    BoardQuery query{.selected = selected,
                     .deviceId = requireDeviceId(request),
                     .firedSince = now.addSeconds(-maxAgeHours * 3600),
                     .stopSince = now.addSeconds(-stopTtlMinutes * 60)};

    auto read = [query](db::Db& c) { return readBoard(c, query); };
    auto reading = ctx->database->run(std::move(read));
    const BoardRead found = co_await std::move(reading);

    OrderedJson orders = OrderedJson::array();
    for (const BoardEntry& entry : found.entries) {
        const auto version = found.versions.find(entry.order.id);
        orders.push_back(orderToWire(entry.order, found.groups, selected, found.tableNumbers,
                                     version == found.versions.end() ? 0 : version->second,
                                     {.entry = &entry,
                                      .now = now,
                                      .placeName = placeNameOf(found, entry.order),
                                      .waiterName = waiterNameOf(found, entry.order)}));
    }
    OrderedJson answer = OrderedJson::object();
    answer["serverTime"] = now.toUtc().toIsoString();
    answer["targets"] = kitchenTargets(ctx);
    answer["window"] = OrderedJson{{"maxAgeHours", maxAgeHours},
                                   {"stopTtlMinutes", stopTtlMinutes},
                                   {"firedSince", query.firedSince.toUtc().toIsoString()},
                                   {"stopSince", query.stopSince.toUtc().toIsoString()}};
    answer["selectedGroupIds"] = listed;
    answer["orders"] = std::move(orders);
    co_return jsonOk(answer);
}

// ---- small reads ----

QCoro::Task<HttpResponse> groups(ContextPtr ctx, HttpRequest) {
    auto list = [](db::Db& c) { return db::KdsGroupsDao{}.listAll(c); };
    auto listing = ctx->database->run(std::move(list));
    std::vector<db::KdsGroupRow> rows = co_await std::move(listing);
    std::erase_if(rows, [](const db::KdsGroupRow& row) { return !row.active; });
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.displayOrder < b.displayOrder; });
    OrderedJson answer = OrderedJson::array();
    for (const db::KdsGroupRow& row : rows) {
        answer.push_back(OrderedJson{{"id", row.id},
                                     {"name", row.name},
                                     {"color", row.color ? OrderedJson(*row.color) : nullptr},
                                     {"displayOrder", row.displayOrder}});
    }
    co_return jsonOk(answer);
}

struct ProductCard {
    std::optional<Product> product;
    std::vector<std::string> groupIds;
    std::optional<std::vector<db::RecipeLine>> lines;
    std::optional<db::RecipeOutput> output;
};

OrderedJson textOrNull(const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

QCoro::Task<HttpResponse> productCard(ContextPtr ctx, HttpRequest request) {
    const std::string id = request.param("productId");
    auto read = [id](db::Db& c) {
        ProductCard card;
        card.product = db::ProductsDao{}.findById(c, id);
        if (!card.product) return card;
        card.groupIds = db::ProductKdsGroupsDao{}.groupIdsForProduct(c, id);
        card.lines = db::RecipesDao{}.linesForProduct(c, id);
        if (card.lines) card.output = db::RecipesDao{}.outputForProduct(c, id);
        return card;
    };
    auto reading = ctx->database->run(std::move(read));
    const ProductCard card = co_await std::move(reading);
    if (!card.product) throw ApiException::notFound("Product " + id + " not found");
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
        const db::RecipeOutput output = card.output.value_or(db::RecipeOutput{});
        answer["recipe"] = OrderedJson{{"outputQuantity", output.quantity},
                                       {"outputUom", textOrNull(output.uom)},
                                       {"items", std::move(items)}};
    }
    co_return jsonOk(answer);
}

// ---- acknowledgements ----

QCoro::Task<HttpResponse> ackStop(ContextPtr ctx, HttpRequest request) {
    const std::string id = request.param("id");
    auto find = [id](db::Db& c) { return db::OrdersDao{}.findById(c, id).has_value(); };
    auto finding = ctx->database->run(std::move(find));
    const bool exists = co_await std::move(finding);
    if (!exists) throw ApiException::notFound("Order " + id + " not found");
    const std::string deviceId = requireDeviceId(request);
    const DateTime now = DateTime::now();
    auto ack = [id, deviceId, now](db::Db& c) { db::KdsStopAcksDao{}.ack(c, id, deviceId, now); };
    auto acking = ctx->database->run(std::move(ack));
    co_await std::move(acking);
    co_return jsonOk(OrderedJson{{"orderId", id}, {"acknowledgedAt", now.toUtc().toIsoString()}});
}

QCoro::Task<HttpResponse> ackCancellation(ContextPtr ctx, HttpRequest request) {
    const std::string id = request.param("id");
    const DateTime now = DateTime::now();
    auto ack = [id, now](db::Db& c) { return db::KitchenCancellationsDao{}.ackForKds(c, id, now); };
    auto acking = ctx->database->run(std::move(ack));
    const std::optional<db::KitchenCancellationRow> row = co_await std::move(acking);
    if (!row) throw ApiException::notFound("Cancellation " + id + " not found");
    ctx->bus->emitEvent(
        WsEventType::orderItemsChanged,
        OrderedJson{{"orderId", row->orderId}, {"cancellationId", id}, {"acked", true}});
    const DateTime acked = row->kdsAckedAt.value_or(now);
    co_return jsonOk(OrderedJson{{"id", row->id},
                                 {"orderId", row->orderId},
                                 {"acknowledgedAt", acked.toUtc().toIsoString()}});
}

}  // namespace

Router buildKdsRouter(KdsRoutesDeps deps) {
    auto ctx = std::make_shared<Context>();
    ctx->deviceId = std::move(deps.deviceId);
    ctx->kdsActiveMaxAgeHours = deps.kdsActiveMaxAgeHours;
    ctx->database = std::move(deps.database);
    ctx->bus = std::move(deps.eventBus);
    ctx->profiles = std::move(deps.profileCache);
    ctx->orders = std::move(deps.orderWrites);
    const ContextPtr c = ctx;
    auto route = [c](QCoro::Task<HttpResponse> (*handler)(ContextPtr, HttpRequest)) -> Handler {
        return [c, handler](HttpRequest request) { return handler(c, std::move(request)); };
    };

    Router router;
    router.get("/orders", route(&board));
    router.patch("/cancellations/<id>/ack", route(&ackCancellation));
    router.patch("/orders/<id>/ack-stop", route(&ackStop));
    router.get("/groups", route(&groups));
    router.get("/products/<productId>", route(&productCard));
    // Before "/orders/<id>/…": "bulk-status" is no order id.
    router.patch("/orders/bulk-status", route(&kds::bulkStatus));
    router.patch("/orders/<id>/bump", route(&kds::bump));
    router.patch("/orders/<id>/recall", route(&kds::recall));
    router.patch("/orders/<orderId>/items/<itemId>/status", route(&kds::itemStatus));
    return router;
}

}  // namespace kelmor
