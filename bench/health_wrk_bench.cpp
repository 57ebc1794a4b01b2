// GET "/health" and "/api/v1/pos/config" throughput of the real REST server (whole pipeline)
// under wrk on loopback (4 wrk threads, 50 keep-alive connections, 5 seconds each), beside a bare
// Qt HttpServer whose coroutine handler answers the same body with nothing around it, run in
// the same benchmark so that the ratio is from one moment of the machine. The two are measured
// in turn twice (bare, ours, bare, ours) to even out a load that drifts. Needs `wrk` (Debian
// package wrk).
#include "bench/support/bench_rest_deps.h"
#include "core/utils/date_time.h"
#include "server/auth/in_memory_token_storage.h"
#include "server/core/services/in_memory_idempotency_store.h"
#include "server/core/services/in_memory_profile_cache.h"
#include "server/rest/rest_server.h"
#include "server/rest/routes/health_routes.h"
#include "tests/support/event_loop.h"

#include <benchmark/benchmark.h>

#include <QAbstractHttpServer>
#include <QCoroTask>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>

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

struct WrkResult {
    double requestsPerSecond = 0.0;
    double p50Ms = 0.0;
    double p99Ms = 0.0;
    double non2xx = 0.0;
    std::string error;
};

WrkResult runWrk(const QString& wrk, const QString& url) {
    WrkResult result;
    QProcess run;
    run.start(wrk, {"-t4", "-c50", "-d5s", "--latency", url});
    test::waitUntil([&] { return run.state() == QProcess::NotRunning; }, 30000);
    const QString out = QString::fromUtf8(run.readAllStandardOutput());
    const auto rps = QRegularExpression(R"(Requests/sec:\s+([\d.]+))").match(out);
    if (!rps.hasMatch()) {
        result.error = "wrk printed no throughput";
        return result;
    }
    result.requestsPerSecond = rps.captured(1).toDouble();
    for (auto [pct, field] : {std::pair{"50", &WrkResult::p50Ms}, {"99", &WrkResult::p99Ms}}) {
        const auto m =
            QRegularExpression(QString(R"(\s%1%\s+([\d.]+)(us|ms|s))").arg(pct)).match(out);
        if (m.hasMatch()) result.*field = toMillis(m.captured(1), m.captured(2));
    }
    const auto errors = QRegularExpression(R"(Non-2xx or 3xx responses:\s+(\d+))").match(out);
    result.non2xx = errors.hasMatch() ? errors.captured(1).toDouble() : 0.0;
    return result;
}

// Qt's server with one coroutine handler and nothing else: the yardstick of our pipeline.
class BareServer : public QAbstractHttpServer {
public:
    explicit BareServer(std::string deviceId) : deviceId_(std::move(deviceId)) {}

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
        answer(makeResponder(request, socket), request.url().path());
        return true;
    }
    void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

private:
    QCoro::Task<void> answer(QHttpServerResponder responder, QString path) {
        if (path == QLatin1String("/health")) {
            const HealthAnswer a = healthAnswer(deviceId_, DateTime::now());
            responder.write(QByteArray::fromStdString(a.body), "application/json");
        } else {
            responder.write(QByteArrayLiteral("{\"onlyPin\":false,\"preReceiptEnabled\":true,"
                                              "\"shopPhone\":null,\"forceCloseOrders\":false}"),
                            "application/json");
        }
        co_return;
    }

    std::string deviceId_;
};

void pipelineAgainstBare(benchmark::State& state, const char* path) {
    const QString wrk = QStandardPaths::findExecutable("wrk");
    if (wrk.isEmpty()) {
        state.SkipWithError("wrk not installed (Debian package wrk)");
        return;
    }
    const std::string deviceId = "00000000-0000-4000-8000-00000000b001";
    RestServer server(bench::loopbackRestDeps(deviceId));
    test::runTask(server.start());

    BareServer bare(deviceId);
    auto* listener = new QTcpServer(&bare);
    if (!listener->listen(QHostAddress::LocalHost, 0)) {
        state.SkipWithError("the bare server could not listen");
        return;
    }
    bare.bind(listener);
    const QString ours = QString("http://127.0.0.1:%1%2").arg(server.port()).arg(path);
    const QString theirs = QString("http://127.0.0.1:%1%2").arg(listener->serverPort()).arg(path);

    for (auto _ : state) {
        double oursRps = 0, bareRps = 0, p50 = 0, p99 = 0, bareP99 = 0, non2xx = 0;
        for (int round = 0; round < 2; ++round) {
            const WrkResult b = runWrk(wrk, theirs);
            const WrkResult o = runWrk(wrk, ours);
            if (!b.error.empty() || !o.error.empty()) {
                state.SkipWithError(b.error.empty() ? o.error.c_str() : b.error.c_str());
                break;
            }
            bareRps += b.requestsPerSecond / 2;
            oursRps += o.requestsPerSecond / 2;
            p50 = std::max(p50, o.p50Ms);
            p99 = std::max(p99, o.p99Ms);
            bareP99 = std::max(bareP99, b.p99Ms);
            non2xx += o.non2xx + b.non2xx;
        }
        state.counters["req_per_s"] = oursRps;
        state.counters["bare_req_per_s"] = bareRps;
        state.counters["ratio_to_bare"] = bareRps > 0 ? oursRps / bareRps : 0.0;
        state.counters["p50_ms"] = p50;
        state.counters["p99_ms"] = p99;
        state.counters["bare_p99_ms"] = bareP99;
        state.counters["non_2xx"] = non2xx;
        state.SetIterationTime(20.0);
    }
    test::runTask(server.stop());
}

void BM_HealthThroughputWrk(benchmark::State& state) {
    pipelineAgainstBare(state, "/health");
}
BENCHMARK(BM_HealthThroughputWrk)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ConfigThroughputWrk(benchmark::State& state) {
    pipelineAgainstBare(state, "/api/v1/pos/config");
}
BENCHMARK(BM_ConfigThroughputWrk)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelmor

// Sockets and timers need an application object.
