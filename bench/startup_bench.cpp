// Start-up of the built server program in a fresh home folder: the time from starting the
// process until GET "/health" answers 200 (median of 10 starts), and its resident memory once it
// answers. Beside it, the time a second start needs to find the first and end (process, Qt and
// app library start, no services): the floor under the first figure.
#include "tests/support/event_loop.h"
#include "tests/support/server_home.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace kelmor {
namespace {

constexpr int kStarts = 10;

void prepare(const test::ServerHome& home, QProcess& process) {
    process.setProcessEnvironment(home.environment());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
}

bool healthy(quint16 port) {
    return test::healthStatus(port) == 200;
}

double residentMegabytes(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void stop(QProcess& process) {
    process.terminate();
    if (!process.waitForFinished(20000)) process.kill();
    process.waitForFinished(5000);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_StartToHealth(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> starts;
        std::vector<double> resident;
        for (int i = 0; i < kStarts; ++i) {
            test::ServerHome home;
            QProcess process;
            prepare(home, process);
            QElapsedTimer clock;
            clock.start();
            process.start(KELMOR_SERVER_BINARY, {});
            const bool up = test::spinUntil([&] { return healthy(home.restPort); }, 20000);
            const double ms = clock.nsecsElapsed() / 1e6;
            if (!up) {
                state.SkipWithError("the server did not answer /health");
                stop(process);
                return;
            }
            starts.push_back(ms);
            // Once the warm-up's background services have started too.
            test::spinFor(500);
            resident.push_back(residentMegabytes(process.processId()));
            stop(process);
        }
        state.SetIterationTime(median(starts) / 1000.0);
        state.counters["median_ms"] = median(starts);
        state.counters["min_ms"] = *std::min_element(starts.begin(), starts.end());
        state.counters["max_ms"] = *std::max_element(starts.begin(), starts.end());
        state.counters["rss_mb"] = median(resident);
    }
}
BENCHMARK(BM_StartToHealth)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SecondStartExit(benchmark::State& state) {
    for (auto _ : state) {
        test::ServerHome home;
        QProcess first;
        prepare(home, first);
        first.start(KELMOR_SERVER_BINARY, {});
        if (!test::spinUntil([&] { return healthy(home.restPort); }, 20000)) {
            state.SkipWithError("the server did not answer /health");
            stop(first);
            return;
        }
        std::vector<double> exits;
        for (int i = 0; i < kStarts; ++i) {
            QProcess second;
            prepare(home, second);
            QElapsedTimer clock;
            clock.start();
            second.start(KELMOR_SERVER_BINARY, {});
            second.waitForFinished(10000);
            exits.push_back(clock.nsecsElapsed() / 1e6);
        }
        stop(first);
        state.SetIterationTime(median(exits) / 1000.0);
        state.counters["median_ms"] = median(exits);
    }
}
BENCHMARK(BM_SecondStartExit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor

// Sockets and timers need an application object.
