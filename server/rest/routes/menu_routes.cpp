/*
 * Answers the read-only menu requests: each handler awaits one MenuService call and turns the
 * records into a JSON array through their own toJson. Products are the only list sent in pages;
 * the others go out whole.
 */
#include "server/rest/routes/menu_routes.h"

#include "server/features/menu/menu_service.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

using Menu = std::shared_ptr<MenuService>;

// Works for any record with a const toJson. Starting from an explicit array makes an empty list go
// out as [] and not as null.
template <class T> OrderedJson jsonList(const std::vector<T>& records) {
    OrderedJson out = OrderedJson::array();
    for (const T& r : records)
        out.push_back(r.toJson());
    return out;
}

QCoro::Task<HttpResponse> answerCategories(Menu menu) {
    auto listing = menu->categories();
    const std::vector<Category> categories = co_await std::move(listing);
    co_return jsonOk(jsonList(categories));
}

QCoro::Task<HttpResponse> answerProducts(Menu menu, HttpRequest request) {
    const Pagination page = parsePagination(request);
    auto listing = menu->products();
    const std::vector<Product> products = co_await std::move(listing);
    // The service returns the full list and the page is cut from it here, so the total can be the
    // full count. With 45 products, an offset of 40 and a page size of 20, the slice holds 5 and
    // the total stays 45.
    const auto slice = paginateInMemory(products, page.offset, page.pageSize);
    co_return jsonOk(paginatedPayload(jsonList(slice), page.page, page.pageSize,
                                      static_cast<std::int64_t>(products.size())));
}

QCoro::Task<HttpResponse> answerCombos(Menu menu) {
    auto listing = menu->activeCombos();
    const std::vector<Combo> combos = co_await std::move(listing);
    co_return jsonOk(jsonList(combos));
}

QCoro::Task<HttpResponse> answerVariants(Menu menu, HttpRequest request) {
    auto looking = menu->variants(request.param("id"));
    const std::vector<ProductVariant> variants = co_await std::move(looking);
    co_return jsonOk(jsonList(variants));
}

QCoro::Task<HttpResponse> answerModifierGroups(Menu menu, HttpRequest request) {
    auto finding = menu->product(request.param("id"));
    const Product product = co_await std::move(finding);
    // Modifiers are optional on a product; when they are absent the client still receives an
    // array, an empty one.
    co_return jsonOk(product.modifiers ? jsonList(*product.modifiers) : OrderedJson::array());
}

}  // namespace

// Each route captures its own share of the service, which keeps it alive as long as the router's
// handlers.
Router buildMenuRouter(Menu menu) {
    Router router;
    router.get("/categories", [menu](HttpRequest) { return answerCategories(menu); });
    router.get("/products",
               [menu](HttpRequest request) { return answerProducts(menu, std::move(request)); });
    router.get("/combos", [menu](HttpRequest) { return answerCombos(menu); });
    router.get("/products/<id>/variants",
               [menu](HttpRequest request) { return answerVariants(menu, std::move(request)); });
    router.get("/products/<id>/modifier-groups", [menu](HttpRequest request) {
        return answerModifierGroups(menu, std::move(request));
    });
    return router;
}

}  // namespace kelmor
