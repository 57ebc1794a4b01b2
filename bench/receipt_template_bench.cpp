// The template work of every receipt printed: the dispatcher loads the stored template (its JSON
// text read back into a template) before each render attempt, and the renderer resolves the
// sections against the payload. Parsing the same text into a bare JSON value is the floor.
#include "core/utils/json_text.h"
#include "printing/src/template/receipt_template_catalog.h"
#include "printing/src/template/section_resolution.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using namespace kelmor;

// The stored default receipt template with an operator's touches: about 5 KB of JSON.
std::string storedReceiptText() {
    ReceiptTemplate t = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    for (ReceiptSectionConfig& s : t.sections) {
        if (s.id == "thanks") s.text = "Yana kutib qolamiz!";
        if (s.id == "items") s.itemDivider = ReceiptDivider::dashed;
    }
    return encodeJson(t.toJson());
}

// A receipt of twelve items with VAT rates and a fiscal block.
OrderedJson receiptPayload() {
    OrderedJson items = OrderedJson::array();
    for (int i = 0; i < 12; ++i)
        items.push_back({{"productName", "Osh"},
                         {"quantity", 2},
                         {"unitPrice", 35000},
                         {"totalPrice", 70000},
                         {"vatPercent", 12}});
    return {{"shopInn", "123456789"},
            {"items", items},
            {"total", 840000},
            {"fiscal", {{"terminalId", "UZ1703"}, {"sign", "123"}}}};
}

void BM_ParseTemplateText(benchmark::State& state) {
    const std::string text = storedReceiptText();
    for (auto _ : state) {
        OrderedJson json = OrderedJson::parse(text);
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTemplateText);

void BM_LoadStoredTemplate(benchmark::State& state) {
    const std::string text = storedReceiptText();
    for (auto _ : state) {
        ReceiptTemplate t = ReceiptTemplate::fromJson(OrderedJson::parse(text));
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadStoredTemplate);

void BM_ResolveReceiptSections(benchmark::State& state) {
    const ReceiptTemplate t = ReceiptTemplate::fromJson(OrderedJson::parse(storedReceiptText()));
    const OrderedJson payload = receiptPayload();
    for (auto _ : state) {
        auto sections =
            resolveSections(presentFiscalIdsFromPayload(payload), &t, PrintJobType::receipt);
        benchmark::DoNotOptimize(sections);
    }
}
BENCHMARK(BM_ResolveReceiptSections);

}  // namespace
