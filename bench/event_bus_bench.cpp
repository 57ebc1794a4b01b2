// What one published event costs the event loop from emit to the last listener, with as many
// listeners as the running server has (the WebSocket hub, the print dispatcher and its result
// buffer, the outbox's reconnect service, the cloud receiver; a sixth while the window's print
// test runs) and with one. Against it, in the same run, the same listeners each called from a
// posted event of their own, one per listener for every message: what a queued connection per
// listener costs. The messages are published from outside a loop turn, so the bus posts them too.
#include "server/core/services/event_bus.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include <functional>
#include <memory>
#include <vector>

namespace kelmor {
namespace {

constexpr int kBatch = 100;

// Arguments: listeners; 0 each on its own queued connection, 1 through EventBus::listen.
void BM_EventBusDelivery(benchmark::State& state) {
    const int listeners = static_cast<int>(state.range(0));
    const bool shared = state.range(1) == 1;
    EventBus bus;
    QObject context;
    long heard = 0;
    std::vector<std::function<void(const WsMessage&)>> posted;
    for (int i = 0; i < listeners; ++i) {
        auto count = [&heard](const WsMessage& message) { heard += message.payload ? 1 : 0; };
        if (shared) {
            bus.listen(&context, count);
        } else {
            posted.push_back(count);
        }
    }
    const WsPayload payload(
        OrderedJson{{"orderId", "o-1"}, {"version", 3}, {"deviceId", "pos-01"}});
    for (auto _ : state) {
        const long expected = heard + static_cast<long>(kBatch) * listeners;
        for (int i = 0; i < kBatch; ++i) {
            if (shared) {
                bus.emitEvent(WsEventType::orderUpdated, payload);
                continue;
            }
            const WsMessage message = WsMessage::event(WsEventType::orderUpdated, payload);
            for (const auto& listener : posted)
                QMetaObject::invokeMethod(
                    &context, [&listener, message] { listener(message); }, Qt::QueuedConnection);
        }
        while (heard < expected)
            QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EventBusDelivery)->ArgNames({"listeners", "shared"})->ArgsProduct({{1, 6}, {0, 1}});

}  // namespace
}  // namespace kelmor
