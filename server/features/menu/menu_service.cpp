/*
 * Answers catalogue requests by handing a lambda to the local database and awaiting its result.
 * The category, product and combo lists each come from one DAO call. variants() goes further: it
 * loads the product through product(), returns the stored variants if there are some, and
 * otherwise calls fetchVariants(), which asks the cloud and writes a non-empty answer back onto
 * the product in a transaction. A failed lookup reaches the caller as ServiceUnavailable, while a
 * missing product stays RecordNotFound.
 */
#include "server/features/menu/menu_service.h"

#include "api_client/src/endpoints/menu_endpoint.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/combos_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/refusals.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace kelmor {

namespace {

const Logger kMenuServiceLog{"rest.menu"};

// The cloud sends a variant's price as a difference from the product's, but the stored variant
// carries the full price: a product at 20000 with an adjustment of 5000 gives a variant at 25000,
// and an adjustment of 0 keeps the product's price.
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

}  // namespace

MenuService::MenuService(std::shared_ptr<db::AppDatabase> database,
                         std::shared_ptr<MenuEndpoint> cloud)
    : database_(std::move(database)), cloud_(std::move(cloud)) {}

QCoro::Task<std::vector<Category>> MenuService::categories() {
    auto list = [](db::Db& c) { return db::CategoriesDao().listAll(c); };
    auto listing = database_->run(std::move(list));
    co_return co_await std::move(listing);
}

QCoro::Task<std::vector<Product>> MenuService::products() {
    auto list = [](db::Db& c) { return db::ProductsDao().listAll(c); };
    auto listing = database_->run(std::move(list));
    co_return co_await std::move(listing);
}

QCoro::Task<std::vector<Combo>> MenuService::activeCombos() {
    auto list = [](db::Db& c) { return db::CombosDao().listActive(c); };
    auto listing = database_->run(std::move(list));
    co_return co_await std::move(listing);
}

QCoro::Task<Product> MenuService::product(std::string productId) {
    // The id is captured by copy, so the lambda does not depend on this coroutine's parameter,
    // which is needed again for the refusal text.
    auto find = [productId](db::Db& c) { return db::ProductsDao().findById(c, productId); };
    auto finding = database_->run(std::move(find));
    std::optional<Product> found = co_await std::move(finding);
    if (!found) throw RecordNotFound("Product " + productId + " not found");
    co_return std::move(*found);
}

// The cloud's variants of a product stored locally without any, as stored; an empty list when
// the cloud has none (nothing is stored then, so the next request asks again).
QCoro::Task<std::vector<ProductVariant>> MenuService::fetchVariants(Product product) {
    // Thrown inside a coroutine, this surfaces at the co_await in variants(), where it becomes the
    // same refusal as an unanswered call.
    if (!cloud_) throw std::runtime_error("no cloud client");
    QCoro::Task<std::vector<ProductVariantDto>> call = cloud_->productVariants(product.id);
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
        // Variants that arrived while the cloud was answering, from a pull or a parallel request,
        // are kept rather than overwritten.
        if (current->variants && !current->variants->empty()) return;
        products.upsert(c, current->copyWith({.variants = variants}));
    };
    auto storing = database_->transaction(std::move(store));
    co_await std::move(storing);
    // The caller gets the cloud's answer even when the write above was passed over.
    co_return variants;
}

QCoro::Task<std::vector<ProductVariant>> MenuService::variants(std::string productId) {
    auto finding = product(productId);
    const Product found = co_await std::move(finding);
    if (found.variants && !found.variants->empty()) co_return *found.variants;

    // Stays unset when the lookup throws. An empty list is a valid answer and sets it, so a
    // product without variants in the cloud is returned as an empty list and not refused.
    std::optional<std::vector<ProductVariant>> fetched;
    std::string failure;
    try {
        auto fetching = fetchVariants(found);
        fetched = co_await std::move(fetching);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!fetched) {
        kMenuServiceLog.warning(
            "cloud variant lookup for " + productId + " unreachable: " + failure, failure);
        // The refusal names the product and carries a fixed code; the cause itself goes to the log
        // line above.
        throw ServiceUnavailable("Variant lookup upstream unreachable for product " + productId,
                                 OrderedJson{{"code", "variants-upstream-unreachable"}});
    }
    co_return std::move(*fetched);
}

}  // namespace kelmor
