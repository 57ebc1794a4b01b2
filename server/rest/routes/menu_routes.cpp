#include "server/rest/routes/menu_routes.h"

#include "api_client/src/endpoints/menu_endpoint.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/combos_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {
const Logger kLog{"rest.menu"};

using Sources = std::shared_ptr<const MenuRouteSources>;

template <class T> OrderedJson jsonList(const std::vector<T>& records) {
    OrderedJson out = OrderedJson::array();
    for (const T& r : records)
        out.push_back(r.toJson());
    return out;
}

std::string productIdOf(const HttpRequest& request) {
    return request.param("id");
}

QCoro::Task<Product> requireProduct(const Sources& s, std::string id) {
    auto find = [id](db::Db& c) { return db::ProductsDao().findById(c, id); };
    std::optional<Product> product = co_await s->database->run(find);
    if (!product) throw ApiException::notFound("Product " + id + " not found");
    co_return std::move(*product);
}

QCoro::Task<HttpResponse> answerCategories(Sources s) {
    auto list = [](db::Db& c) { return db::CategoriesDao().listAll(c); };
    const std::vector<Category> categories = co_await s->database->run(list);
    co_return jsonOk(jsonList(categories));
}

QCoro::Task<HttpResponse> answerProducts(Sources s, HttpRequest request) {
    const Pagination page = parsePagination(request);
    auto list = [](db::Db& c) { return db::ProductsDao().listAll(c); };
    const std::vector<Product> products = co_await s->database->run(list);
    const auto slice = paginateInMemory(products, page.offset, page.pageSize);
    co_return jsonOk(paginatedPayload(jsonList(slice), page.page, page.pageSize,
                                      static_cast<std::int64_t>(products.size())));
}

QCoro::Task<HttpResponse> answerCombos(Sources s) {
    auto list = [](db::Db& c) { return db::CombosDao().listActive(c); };
    const std::vector<Combo> combos = co_await s->database->run(list);
    co_return jsonOk(jsonList(combos));
}

std::vector<ProductVariant> variantsFrom(const Product& product,
                                         const std::vector<ProductVariantDto>& dtos) {
    std::vector<ProductVariant> out;
    out.reserve(dtos.size());
    for (const ProductVariantDto& dto : dtos) {
        out.push_back(ProductVariant{.id = dto.id,
                                     .name = dto.variantName,
                                     .price = product.price + dto.priceAdjustment,
                                     .isAvailable = dto.active});
    }
    return out;
}

// The cloud's variants of a product stored locally without any, as stored; an empty list when
// the cloud has none (nothing is stored then, so the next request asks again).
QCoro::Task<std::vector<ProductVariant>> fetchVariants(Sources s, Product product) {
    if (!s->menuEndpoint) throw std::runtime_error("no cloud client");
    QCoro::Task<std::vector<ProductVariantDto>> call = s->menuEndpoint->productVariants(product.id);
    const std::vector<ProductVariantDto> dtos = co_await std::move(call);
    if (dtos.empty()) co_return std::vector<ProductVariant>{};
    std::vector<ProductVariant> variants = variantsFrom(product, dtos);
    // The product is read again inside the write: a catalogue pull may have replaced it while
    // the cloud answered, and only the variants are ours to set. A product deleted locally
    // stays deleted (a write would list it again) and simply asks the cloud next time.
    auto store = [id = product.id, variants](db::Db& c) {
        const db::ProductsDao products;
        const std::optional<Product> current = products.findById(c, id);
        if (!current || products.isDeleted(c, id)) return;
        if (current->variants && !current->variants->empty()) return;
        products.upsert(c, current->copyWith({.variants = variants}));
    };
    co_await s->database->transaction(store);
    co_return variants;
}

QCoro::Task<HttpResponse> answerVariants(Sources s, HttpRequest request) {
    const std::string id = productIdOf(request);
    QCoro::Task<Product> found = requireProduct(s, id);
    const Product product = co_await std::move(found);
    if (product.variants && !product.variants->empty())
        co_return jsonOk(jsonList(*product.variants));

    std::optional<std::vector<ProductVariant>> variants;
    std::string failure;
    try {
        QCoro::Task<std::vector<ProductVariant>> fetch = fetchVariants(s, product);
        variants = co_await std::move(fetch);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!variants) {
        kLog.warning("cloud variant lookup for " + id + " unreachable: " + failure, failure);
        throw ApiException(503, "Service Unavailable",
                           "Variant lookup upstream unreachable for product " + id,
                           OrderedJson{{"code", "variants-upstream-unreachable"}});
    }
    co_return jsonOk(jsonList(*variants));
}

QCoro::Task<HttpResponse> answerModifierGroups(Sources s, HttpRequest request) {
    QCoro::Task<Product> found = requireProduct(s, productIdOf(request));
    const Product product = co_await std::move(found);
    co_return jsonOk(product.modifiers ? jsonList(*product.modifiers) : OrderedJson::array());
}

}  // namespace

Router buildMenuRouter(MenuRouteSources sources) {
    auto s = std::make_shared<const MenuRouteSources>(std::move(sources));
    Router router;
    router.get("/categories", [s](HttpRequest) { return answerCategories(s); });
    router.get("/products",
               [s](HttpRequest request) { return answerProducts(s, std::move(request)); });
    router.get("/combos", [s](HttpRequest) { return answerCombos(s); });
    router.get("/products/<id>/variants",
               [s](HttpRequest request) { return answerVariants(s, std::move(request)); });
    router.get("/products/<id>/modifier-groups",
               [s](HttpRequest request) { return answerModifierGroups(s, std::move(request)); });
    return router;
}

}  // namespace kelmor
