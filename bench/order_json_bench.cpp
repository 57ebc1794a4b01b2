// Order JSON on the request path: every order write reads the terminal's body, stores the
// record's text and answers with it. Ten lines with two modifiers each is a large ticket.
#include "core/models/order.h"
#include "core/utils/json_text.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kelmor {
namespace {

std::string largeOrderText() {
    Order order{.id = "7f0c2a4e-1d2b-4c3a-9e8f-0a1b2c3d4e5f",
                .orderNumber = "042",
                .deviceId = "pos-1",
                .orderType = OrderType::dineIn,
                .status = OrderStatus::preparing,
                .createdAt = *DateTime::tryParseIso("2024-03-01T10:00:00.123Z"),
                .updatedAt = *DateTime::tryParseIso("2024-03-01T10:05:00.456"),
                .tableId = "t-12",
                .subtotal = 451000.0,
                .total = 496100.0,
                .serviceCharge = 45100.0,
                .guestCount = 4};
    for (int i = 0; i < 10; ++i) {
        order.items.push_back(OrderItem{
            .id = "line-" + std::to_string(i),
            .productId = "product-" + std::to_string(i),
            .productName = "Palov with extras",
            .unitPrice = 42000.0,
            .quantity = 1 + i % 3,
            .totalPrice = 45100.0,
            .modifiers = {SelectedModifier{"g1", "Extras", "o1", "Cheese", 3000.0},
                          SelectedModifier{"g2", "Size", "o2", "Big", 100.0}},
            .modifiersTotal = 3100.0,
            .firedQuantity = 1,
            .itemStatus = "COOKING",
            .createdAt = *DateTime::tryParseIso("2024-03-01T10:01:00.000"),
        });
    }
    return encodeJson(order.toJson());
}

void BM_OrderFromText(benchmark::State& state) {
    const std::string text = largeOrderText();
    for (auto _ : state) {
        Order order = Order::fromJson(OrderedJson::parse(text));
        benchmark::DoNotOptimize(order);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OrderFromText);

void BM_OrderToText(benchmark::State& state) {
    const Order order = Order::fromJson(OrderedJson::parse(largeOrderText()));
    for (auto _ : state) {
        std::string text = encodeJson(order.toJson());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_OrderToText);

void BM_OrderEquality(benchmark::State& state) {
    const Order a = Order::fromJson(OrderedJson::parse(largeOrderText()));
    const Order b = a;
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_OrderEquality);

void BM_OrderParseOnly(benchmark::State& state) {
    const std::string text = largeOrderText();
    for (auto _ : state)
        benchmark::DoNotOptimize(OrderedJson::parse(text));
}
BENCHMARK(BM_OrderParseOnly);

// UTC texts need no zone rules; local ones go through the C library.
void BM_DateTimeParse(benchmark::State& state) {
    const char* text =
        state.range(0) == 0 ? "2024-03-01T10:00:00.123456Z" : "2024-03-01T10:00:00.000";
    for (auto _ : state)
        benchmark::DoNotOptimize(DateTime::tryParseIso(text));
}
BENCHMARK(BM_DateTimeParse)->Arg(0)->Arg(1);

void BM_DateTimeWrite(benchmark::State& state) {
    const DateTime t{1709287200123456, state.range(0) == 0};
    for (auto _ : state)
        benchmark::DoNotOptimize(t.toIsoString());
}
BENCHMARK(BM_DateTimeWrite)->Arg(0)->Arg(1);

}  // namespace
}  // namespace kelmor

BENCHMARK_MAIN();
