// One page of the cloud's product list, as the catalogue pull reads it a hundred products at a
// time: the envelope's items through the product reader, beside parsing the page's text alone.
#include "api_client/src/models/page_response.h"
#include "api_client/src/models/pos_product_dto.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kelmor {
namespace {

// Products on the page and the multiplier for both benchmarks' item counts. The envelope's "size"
// is a separate literal 100, so change both together.
constexpr int kProducts = 100;

// Builds the page as a tree and returns it dumped to text, so both benchmarks start from the same
// input, identical on each call.
std::string pageText() {
    OrderedJson items = OrderedJson::array();
    for (int i = 0; i < kProducts; ++i) {
        OrderedJson p = {{"id", "product-" + std::to_string(i)},
                         {"name", "Palov " + std::to_string(i)},
                         {"categoryId", "category-" + std::to_string(i % 12)},
                         {"description", "Choyxona palovi"},
                         {"basePrice", 42000 + i},
                         {"productType", i % 3 == 0 ? "VARIANT" : "SIMPLE"},
                         {"imageUrl", "https://cdn.example/products/" + std::to_string(i) + ".png"},
                         {"stationIds", {"station-1", "station-2"}},
                         {"active", true},
                         {"mxik", "10202001001000000"},
                         {"packageCode", "1501234"},
                         {"vatPercent", 12},
                         {"createdAt", "2024-03-01T10:00:00.123Z"},
                         {"trackStock", true},
                         {"stock", 40},
                         {"displayOrder", i}};
        // Every third product, from 0 to 99, carries variants: 34 products with three each, so 102
        // nested objects on the page.
        if (i % 3 == 0) {
            OrderedJson variants = OrderedJson::array();
            for (int v = 0; v < 3; ++v) {
                // Adjustments come out as 0, 5000 and 10000.
                variants.push_back({{"id", "v" + std::to_string(v)},
                                    {"variantName", "Size " + std::to_string(v)},
                                    {"priceAdjustment", v * 5000},
                                    {"active", true}});
            }
            p["variants"] = variants;
        }
        items.push_back(p);
    }
    return OrderedJson{{"content", items}, {"totalPages", 3}, {"size", 100}, {"number", 0}}.dump();
}

// Times text to tree only. The text is built before the loop, and freeing each parsed tree falls
// inside the timing.
void BM_CloudProductPageParseOnly(benchmark::State& state) {
    const std::string text = pageText();
    for (auto _ : state)
        benchmark::DoNotOptimize(OrderedJson::parse(text));
    // Counts products, not pages, so the reported rate is products per second and compares
    // directly with the other benchmark.
    state.SetItemsProcessed(state.iterations() * kProducts);
}
BENCHMARK(BM_CloudProductPageParseOnly);

// Times tree to typed page only: the envelope is parsed once before the loop, so the cost of going
// from text to products is roughly both benchmarks' times added.
void BM_CloudProductPageRead(benchmark::State& state) {
    const OrderedJson envelope = OrderedJson::parse(pageText());
    for (auto _ : state) {
        auto page = PageResponse<PosProductDto>::fromJson(envelope, &PosProductDto::fromJson);
        // Keeps the compiler from discarding the otherwise unused page.
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(state.iterations() * kProducts);
}
BENCHMARK(BM_CloudProductPageRead);

}  // namespace
}  // namespace kelmor
