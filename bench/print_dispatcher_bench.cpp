// Ten network printers on loopback behind one print dispatcher, 1,000 jobs dealt round-robin over
// them (100 each, by printer id). Measured: the time until the jobs of nine printers have all
// completed, once with the tenth printer reading normally (the baseline) and once with it
// accepting connections and never reading (a jammed printer, a black hole). The nine should
// finish as fast beside the black hole as without it: each printer has its own queue, and the
// black hole's stalled send waits on the event loop without holding anything else up.
//
// On loopback the kernel buffers up to about 4 MiB of a connection nobody reads, far more than a
// printer's own stack holds, so the black hole's jobs are padded past that: every send to it then
// stalls until the transport's write limit (8 s), as a jammed printer makes it do.
//
// Arguments: the gap between two jobs of one printer (0 ms shows the dispatcher's own cost; the
// server's 150 ms paces each printer to 15 s for its 100 jobs) and whether the tenth is a black
// hole.
#include "printing/src/dispatch/print_dispatcher.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_tcp_printer.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QElapsedTimer>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::FakeTcpPrinter;

constexpr int kPrinters = 10;
constexpr int kJobs = 1000;
constexpr int kBlackHole = kPrinters - 1;

// The real TCP transport with padding behind every document.
class PaddedTransport : public PrintTransport {
public:
    PaddedTransport(std::shared_ptr<PrintTransport> inner, qsizetype padding)
        : inner_(std::move(inner)), padding_(padding, '\0') {}
    QCoro::Task<void> send(QByteArray bytes) override {
        bytes += padding_;
        co_await inner_->send(std::move(bytes));
    }

private:
    std::shared_ptr<PrintTransport> inner_;
    QByteArray padding_;
};

PrintJob ticket(int n, const std::string& printerId) {
    OrderedJson lines = OrderedJson::array();
    for (int i = 0; i < 30; ++i)
        lines.push_back("Qator " + std::to_string(i + 1) + " ........ " + std::to_string(n));
    PrintJob job{.id = "job-" + std::to_string(n),
                 .type = PrintJobType::report,
                 .payload = PrintPayload({{"title", "Hisobot"}, {"lines", std::move(lines)}})};
    job.targetPrinterId = printerId;
    return job;
}

void BM_NinePrintersBesideATenth(benchmark::State& state) {
    const auto gap = std::chrono::milliseconds(state.range(0));
    const bool blackHole = state.range(1) != 0;
    double blackHoleCompleted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<FakeTcpPrinter>> devices;
        std::vector<PrinterConfig> printers;
        for (int i = 0; i < kPrinters; ++i) {
            const bool silent = blackHole && i == kBlackHole;
            devices.push_back(std::make_unique<FakeTcpPrinter>(
                silent ? FakeTcpPrinter::Mode::silent : FakeTcpPrinter::Mode::reading));
            printers.push_back(
                PrinterConfig{.id = "p" + std::to_string(i),
                              .name = "Printer " + std::to_string(i),
                              .transport = {TcpPrinterTransport{.host = "127.0.0.1",
                                                                .port = devices.back()->port()}}});
        }
        const std::string blackHoleId = printers[kBlackHole].id;

        PrintDispatcherOptions options;
        options.jobGap = gap;
        options.transportFactory = [&](const PrinterConfig& p) -> std::shared_ptr<PrintTransport> {
            auto real = defaultPrintTransportFactory(p);
            if (!blackHole || p.id != blackHoleId) return real;
            return std::make_shared<PaddedTransport>(std::move(real), 8 * 1024 * 1024);
        };
        int nineDone = 0;
        int nineFailed = 0;
        int tenthCompleted = 0;
        PrintDispatcher dispatcher(
            [&](const PrintJobResult& r) {
                if (r.printerId == blackHoleId) {
                    tenthCompleted += r.status == PrintJobOutcome::completed ? 1 : 0;
                    return;
                }
                ++nineDone;
                nineFailed += r.status == PrintJobOutcome::completed ? 0 : 1;
            },
            {}, options);
        dispatcher.setPrinters(printers);

        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        for (int n = 0; n < kJobs; ++n)
            dispatcher.dispatch(ticket(n, printers[n % kPrinters].id));
        const int nineJobs = kJobs - kJobs / kPrinters;
        const bool finished = test::spinUntil([&] { return nineDone == nineJobs; }, 120000);
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        blackHoleCompleted = tenthCompleted;
        state.PauseTiming();
        // Closing the black hole's connections ends its stalled send; its waiting jobs fail.
        devices.clear();
        test::runTask(dispatcher.dispose(), 60000);
        state.ResumeTiming();
        if (!finished || nineFailed != 0) {
            state.SkipWithError("the nine printers did not all complete their jobs");
            break;
        }
    }
    state.counters["tenth_completed_in_window"] = blackHoleCompleted;
    state.counters["nine_jobs_per_s"] =
        benchmark::Counter(static_cast<double>(kJobs - kJobs / kPrinters),
                           benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NinePrintersBesideATenth)
    ->ArgNames({"gap_ms", "black_hole"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// 15 s a run: once each.
BENCHMARK(BM_NinePrintersBesideATenth)
    ->ArgNames({"gap_ms", "black_hole"})
    ->Args({150, 0})
    ->Args({150, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor
