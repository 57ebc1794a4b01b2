// What the outbox pusher spends turning one entry into the body it sends: the stored payload
// text read into its record, mapped and written as the body's text. Baseline: the same text
// only parsed and written back, which any push of the entry costs at least.
#include "bench/large_order.h"
#include "core/models/order.h"
#include "core/utils/json_text.h"
#include "sync_engine/src/mappers/order_status_write_mapper.h"
#include "sync_engine/src/mappers/order_write_mapper.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kelmor {
namespace {

std::string orderPayloadText() {
    OrderedJson payload =
        bench::largeOrder().copyWith([](Order& o) { o.cashierSessionId = "s-1"; }).toJson();
    payload["employeeId"] = "u-1";
    return encodeJson(payload);
}

void BM_OrderEntryParseAndWriteBack(benchmark::State& state) {
    const std::string text = orderPayloadText();
    for (auto _ : state) {
        std::string out = encodeJson(OrderedJson::parse(text));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_OrderEntryParseAndWriteBack);

void BM_OrderEntryToCreateBody(benchmark::State& state) {
    const std::string text = orderPayloadText();
    for (auto _ : state) {
        const OrderedJson payload = OrderedJson::parse(text);
        const Order order = Order::fromJson(payload);
        std::string body = encodeJson(
            OrderWriteMapper::toCreateRequest(order, payload["cashierSessionId"].get<std::string>(),
                                              payload["employeeId"].get<std::string>())
                .toJson());
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_OrderEntryToCreateBody);

void BM_StatusEntryToBody(benchmark::State& state) {
    const std::string text =
        R"({"orderId":"o1","fromStatus":"ready","toStatus":"completed","employeeId":"u-1",)"
        R"("occurredAt":"2024-03-01T10:05:00.000","eventId":"e1"})";
    for (auto _ : state) {
        std::string body = encodeJson(
            OrderStatusWriteMapper::fromOutboxPayload(OrderedJson::parse(text)).toJson());
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_StatusEntryToBody);

}  // namespace
}  // namespace kelmor
