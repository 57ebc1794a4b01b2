#include "server/rest/routes/kds_routes.h"

#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/kds_stop_acks_dao.h"
#include "local_db/src/dao/kitchen_cancellations_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/recipes_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/core/services/event_bus.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/kds_board_p.h"
#include "server/rest/routes/kds_wire_p.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace kelmor {

// Every awaited task below is named before its co_await: GCC 12 mishandles temporaries of a
// co_await expression.

namespace {

using namespace kds;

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
    ctx->boardCaches = makeBoardCaches();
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
