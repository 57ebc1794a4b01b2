// GET "/health" throughput of the real REST server (whole pipeline) under wrk on loopback:
// 2 wrk threads, 50 keep-alive connections, 5 seconds. Needs `wrk` (Debian package wrk).
#include "server/auth/in_memory_token_storage.h"
#include "server/core/services/in_memory_idempotency_store.h"
#include "server/core/services/in_memory_profile_cache.h"
#include "server/rest/rest_server.h"
#include "tests/support/event_loop.h"

#include <benchmark/benchmark.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <memory>

namespace kelmor {
namespace {

// "2.85ms", "812.00us", "1.02s" in milliseconds.
double toMillis(const QString& value, const QString& unit) {
    const double v = value.toDouble();
    if (unit == "us") return v / 1000.0;
    if (unit == "s") return v * 1000.0;
    return v;
}

void BM_HealthThroughputWrk(benchmark::State& state) {
    const QString wrk = QStandardPaths::findExecutable("wrk");
    if (wrk.isEmpty()) {
        state.SkipWithError("wrk not installed (Debian package wrk)");
        return;
    }
    ServerConfig config = ServerConfig::defaults("00000000-0000-4000-8000-00000000b001");
    config.host = "127.0.0.1";
    config.port = 0;
    RestServerDeps deps;
    deps.config = std::make_shared<const ServerConfig>(config);
    deps.tokenStorage = std::make_shared<InMemoryTokenStorage>();
    deps.profileCache = std::make_shared<InMemoryProfileCache>();
    deps.connectionRegistry = std::make_shared<ConnectionRegistry>();
    deps.pinRateLimiter = std::make_shared<PinRateLimiter>();
    deps.rateLimiter = std::make_shared<RateLimiter>();
    deps.idempotencyStore = std::make_shared<InMemoryIdempotencyStore>();
    deps.startTime = DateTime::now();
    RestServer server(deps);
    test::runTask(server.start());
    const QString url = QString("http://127.0.0.1:%1/health").arg(server.port());

    for (auto _ : state) {
        QProcess run;
        run.start(wrk, {"-t2", "-c50", "-d5s", "--latency", url});
        test::spinUntil([&] { return run.state() == QProcess::NotRunning; }, 30000);
        const QString out = QString::fromUtf8(run.readAllStandardOutput());
        const auto rps = QRegularExpression(R"(Requests/sec:\s+([\d.]+))").match(out);
        if (!rps.hasMatch()) {
            state.SkipWithError("wrk printed no throughput");
            break;
        }
        state.counters["req_per_s"] = rps.captured(1).toDouble();
        for (const char* pct : {"50", "99"}) {
            const auto m =
                QRegularExpression(QString(R"(\s%1%\s+([\d.]+)(us|ms|s))").arg(pct)).match(out);
            if (m.hasMatch()) {
                state.counters[std::string("p") + pct + "_ms"] =
                    toMillis(m.captured(1), m.captured(2));
            }
        }
        const auto errors = QRegularExpression(R"(Non-2xx or 3xx responses:\s+(\d+))").match(out);
        state.counters["non_2xx"] = errors.hasMatch() ? errors.captured(1).toDouble() : 0.0;
        state.SetIterationTime(5.0);
    }
    test::runTask(server.stop());
}
BENCHMARK(BM_HealthThroughputWrk)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelmor

// Sockets and timers need an application object.
