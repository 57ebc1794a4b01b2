// What one logged record costs the event loop: the root stream alone, with the log buffer
// attached, and with the logs section's feed copying the whole buffer after each record.
#include "core/utils/logger.h"
#include "server/core/services/log_buffer.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <memory>
#include <string>

namespace {

using kelmor::LogBuffer;
using kelmor::Logger;
using kelmor::LogRecordsFeed;
namespace logging = kelmor::logging;

const std::string kMessage = "order o-1234 status changed to served (device=terminal-07)";

// Logs a batch and lets the loop deliver what it announced, as the running server would.
void logBatch(benchmark::State& state, const Logger& log) {
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i)
            log.info(kMessage);
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * 100);
}

void BM_LogNoSink(benchmark::State& state) {
    logging::setRootLevel(kelmor::LogLevel::Info);
    logBatch(state, Logger{"bench"});
}
BENCHMARK(BM_LogNoSink);

void BM_LogIntoBuffer(benchmark::State& state) {
    logging::setRootLevel(kelmor::LogLevel::Info);
    auto buffer = std::make_shared<LogBuffer>();
    const auto sink = buffer->attachToLoggerRoot();
    logBatch(state, Logger{"bench"});
    logging::unsubscribe(sink);
}
BENCHMARK(BM_LogIntoBuffer);

void BM_LogIntoBufferWithFeed(benchmark::State& state) {
    logging::setRootLevel(kelmor::LogLevel::Info);
    auto buffer = std::make_shared<LogBuffer>();
    const auto sink = buffer->attachToLoggerRoot();
    const Logger log{"bench"};
    for (std::size_t i = 0; i < LogBuffer::kCapacity; ++i)
        log.info(kMessage);
    LogRecordsFeed feed(buffer);
    logBatch(state, log);
    logging::unsubscribe(sink);
}
BENCHMARK(BM_LogIntoBufferWithFeed);

}  // namespace
