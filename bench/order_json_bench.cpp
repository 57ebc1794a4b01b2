// Order JSON on the request path: every order write reads the terminal's body, stores the
// record's text and answers with it. Ten lines with two modifiers each is a large ticket.
#include "bench/large_order.h"
#include "core/models/order.h"
#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kelmor {
namespace {

std::string largeOrderText() {
    return encodeJson(bench::largeOrder().toJson());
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

// 0: the library's own parser; 1: parseJson, which every outside text goes through.
void BM_OrderParseOnly(benchmark::State& state) {
    const std::string text = largeOrderText();
    const bool program = state.range(0) == 1;
    for (auto _ : state) {
        if (program) {
            benchmark::DoNotOptimize(parseJson(text));
        } else {
            benchmark::DoNotOptimize(OrderedJson::parse(text));
        }
    }
}
BENCHMARK(BM_OrderParseOnly)->ArgName("program")->Arg(0)->Arg(1);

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
