// What the logs section costs per logged record: the record reaches the buffer, the buffer
// announces it, and the section reads the buffer again, filters it and lays out its list (a
// full buffer of 500 records). The budget is 5 ms a record on average; the section should stay
// far below it.
#include "core/utils/logger.h"
#include "server/core/services/log_buffer.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/logs_section.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>

#include <memory>
#include <string>

namespace {

using kelmor::LogBuffer;
using kelmor::LogLevel;
using kelmor::LogRecord;

kelmor::ui::LogsSources logsBenchSources(const std::shared_ptr<LogBuffer>& buffer) {
    kelmor::ui::LogsSources s;
    s.texts = []() -> const kelmor::ServerLocalizations& {
        static const kelmor::ServerLocalizationsUz uz;
        return uz;
    };
    s.records = [buffer] { return buffer->records(); };
    s.watchRecords = [buffer](QObject* context, std::function<void()> changed) {
        buffer->listen(context, [changed](const LogRecord&) { changed(); });
    };
    return s;
}

LogRecord logsBenchRecord(int i) {
    LogRecord r;
    r.time = kelmor::DateTime::now();
    r.level = i % 7 == 0 ? LogLevel::Warning : LogLevel::Info;
    r.logger = i % 3 == 0 ? "order_write_service" : "kds_routes";
    r.message = "order o-" + std::to_string(i) + " status changed to served (device=terminal-07)";
    return r;
}

// 10,000 records through the buffer into a shown section, delivered as the event loop would.
void BM_LogsSectionFollowsTheBuffer(benchmark::State& state) {
    const bool searching = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto buffer = std::make_shared<LogBuffer>();
        auto section = std::make_unique<kelmor::ui::LogsSection>(logsBenchSources(buffer));
        section->resize(900, 640);
        section->show();
        if (searching) section->searchField()->setText("order");
        QApplication::processEvents();
        state.ResumeTiming();
        for (int i = 0; i < 10'000; ++i) {
            buffer->add(logsBenchRecord(i));
            QApplication::processEvents();
        }
        state.PauseTiming();
        section.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_LogsSectionFollowsTheBuffer)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One update of the section over a full buffer: read, filter, reset the list and paint it. A
// burst of records costs one of these per refresh interval, a lone record one.
void BM_LogsSectionOneRefresh(benchmark::State& state) {
    auto buffer = std::make_shared<LogBuffer>();
    for (int i = 0; i < static_cast<int>(LogBuffer::kCapacity); ++i)
        buffer->add(logsBenchRecord(i));
    kelmor::ui::LogsSection section(logsBenchSources(buffer));
    section.resize(900, 640);
    section.show();
    QApplication::processEvents();
    for (auto _ : state) {
        section.refresh();
        section.repaint();
    }
}
BENCHMARK(BM_LogsSectionOneRefresh)->Unit(benchmark::kMicrosecond);

// The same records into the buffer with nobody watching: the floor the section adds to.
void BM_LogsBufferAlone(benchmark::State& state) {
    for (auto _ : state) {
        auto buffer = std::make_shared<LogBuffer>();
        for (int i = 0; i < 10'000; ++i) {
            buffer->add(logsBenchRecord(i));
            QApplication::processEvents();
        }
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_LogsBufferAlone)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
