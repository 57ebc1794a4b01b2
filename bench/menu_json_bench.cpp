// Menu JSON: "/products" reads every product's stored text back and answers with all of them.
// A menu of 300 products, a third with three variants and every product with a modifier group
// of four options, is a large branch.
#include "core/models/product.h"
#include "core/utils/json_text.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelmor {
namespace {

// Times both directions of the menu's JSON: stored texts parsed into products, and products turned
// into one array text. Both start from the same generated products, and the stored texts come from
// the same toJson and encodeJson calls that the answer uses. This count sets the size of the menu
// and also the items reported per pass, so the rates read as products per second.
constexpr int kProducts = 300;

// Everything varies with the index alone, so repeated runs work on identical data. The 12
// categories get 25 products each out of 300.
Product menuProduct(int i) {
    Product p{.id = "product-" + std::to_string(i),
              .deviceId = "7f0c2a4e-1d2b-4c3a-9e8f-0a1b2c3d4e5f",
              .name = "Palov " + std::to_string(i),
              .nameEn = "Pilaf",
              .nameRu = "Плов",
              .price = 42000.0 + i,
              .categoryId = "category-" + std::to_string(i % 12),
              .image = "https://cdn.example/products/" + std::to_string(i) + ".png",
              .sortOrder = i,
              .createdAt = *DateTime::tryParseIso("2024-03-01T10:00:00.123Z"),
              .updatedAt = *DateTime::tryParseIso("2024-03-01T10:05:00.456Z"),
              .mxik = "10202001001000000",
              .packageCode = "1501234",
              .vatPercent = 12,
              .stock = 40.0,
              .trackStock = true};
    if (i % 3 == 0) {
        p.productType = ProductType::variant;
        // The optional list has to be given a value before the loop can push into it; products
        // that skip this branch leave it unset.
        p.variants = std::vector<ProductVariant>{};
        for (int v = 0; v < 3; ++v) {
            // Prices step up by 5000 from the product's own: product 3 costs 42003, and its
            // variants 42003, 47003 and 52003.
            p.variants->push_back(ProductVariant{.id = p.id + "-v" + std::to_string(v),
                                                 .name = "Size " + std::to_string(v),
                                                 .price = p.price + v * 5000.0,
                                                 .mxik = "10202001001000000"});
        }
    }
    ModifierGroup extras{.id = "g-extras", .name = "Extras", .type = "multiple", .maxSelection = 4};
    for (int o = 0; o < 4; ++o) {
        extras.options.push_back(ModifierOption{
            .id = "o" + std::to_string(o), .name = "Option " + std::to_string(o), .price = 3000.0});
    }
    p.modifiers = std::vector<ModifierGroup>{extras};
    return p;
}

std::vector<std::string> storedTexts() {
    std::vector<std::string> texts;
    for (int i = 0; i < kProducts; ++i)
        texts.push_back(encodeJson(menuProduct(i).toJson()));
    return texts;
}

void BM_MenuFromStoredText(benchmark::State& state) {
    const std::vector<std::string> texts = storedTexts();
    for (auto _ : state) {
        // The menu is created and destroyed inside the pass, so freeing the products is timed too.
        // Reserving keeps vector regrowth out of the figure.
        std::vector<Product> menu;
        menu.reserve(texts.size());
        for (const std::string& text : texts)
            menu.push_back(Product::fromJson(OrderedJson::parse(text)));
        benchmark::DoNotOptimize(menu);
    }
    state.SetItemsProcessed(state.iterations() * kProducts);
}
BENCHMARK(BM_MenuFromStoredText);

void BM_MenuToAnswerText(benchmark::State& state) {
    std::vector<Product> menu;
    for (int i = 0; i < kProducts; ++i)
        menu.push_back(menuProduct(i));
    for (auto _ : state) {
        // Starting from an explicit array makes an empty menu encode as [] rather than null.
        // Building this tree is timed together with encoding it.
        OrderedJson answer = OrderedJson::array();
        for (const Product& p : menu)
            answer.push_back(p.toJson());
        std::string text = encodeJson(answer);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * kProducts);
}
BENCHMARK(BM_MenuToAnswerText);

}  // namespace
}  // namespace kelmor
