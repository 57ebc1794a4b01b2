// GET "/health" and "/api/v1/pos/config" throughput of the built server program (its console
// and log-file sinks on, every request's line written as in a branch) under wrk on loopback (4
// wrk threads, 50 keep-alive connections, 5 seconds each), beside a bare Qt HttpServer in this
// process whose coroutine handler yields to its event loop once and answers the same body with
// nothing around it, in the same benchmark so that the ratio is from one moment of the machine.
// The two are measured in turn three times (bare, ours, …) to even out a load that drifts.
//
// Then one "/health" at a time on one keep-alive connection (the round trip a terminal waits
// for), and short connections (connect, GET, close; 4 at a time), of the program beside another
// build of it when KELMOR_BASELINE_SERVER names one (a build from before a change, in its own
// folder), measured in turn the same way; without it, beside the bare server.
// Needs `wrk` (Debian package wrk).
#include "core/utils/date_time.h"
#include "server/rest/routes/health_routes.h"
#include "tests/support/event_loop.h"
#include "tests/support/server_home.h"

#include <benchmark/benchmark.h>

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QCoroTask>
#include <QDirIterator>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>

#include <algorithm>
#include <coroutine>
#include <memory>
#include <vector>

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

// 4 threads and 50 keep-alive connections unless told otherwise.
WrkResult runWrk(const QString& wrk, const QString& url,
                 QStringList load = {"-t4", "-c50", "-d5s"}) {
    WrkResult result;
    QProcess run;
    run.start(wrk, load << "--latency" << url);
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

// Resumes the coroutine at the event loop's next turn, as a handler that waits for anything
// (the database, a timer) does at least once.
struct YieldToLoop {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) const {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [waiting] { waiting.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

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
        co_await YieldToLoop{};
        if (path == QLatin1String("/health")) {
            const HealthAnswer a = healthAnswer(deviceId_, DateTime::now());
            responder.write(QByteArray::fromStdString(a.body), "application/json");
        } else {
            responder.write(QByteArrayLiteral("{\"onlyPin\":false,\"preReceiptEnabled\":true,"
                                              "\"shopPhone\":null,\"forceCloseOrders\":false}"),
                            "application/json");
        }
    }

    std::string deviceId_;
};

// The built program in a fresh home folder, with its console going nowhere (its line is still
// made and written) and its log files in the home's data folder.
class ServerProcess {
public:
    explicit ServerProcess(const QString& binary = KELMOR_SERVER_BINARY) {
        process_.setProcessEnvironment(home_.environment());
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(binary, {});
        up_ = test::spinUntil([this] { return test::healthStatus(home_.restPort) == 200; }, 30000);
    }
    ~ServerProcess() {
        process_.terminate();
        if (!process_.waitForFinished(20000)) process_.kill();
        process_.waitForFinished(5000);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool up() const { return up_; }
    quint16 port() const { return home_.restPort; }
    // The bytes of the log files so far: the sinks were on.
    qint64 logBytes() const {
        qint64 total = 0;
        QDirIterator files(home_.path("data"), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString file = files.next();
            if (file.contains("/logs/")) total += QFileInfo(file).size();
        }
        return total;
    }

private:
    test::ServerHome home_;
    QProcess process_;
    bool up_ = false;
};

void programAgainstBare(benchmark::State& state, const char* path) {
    const QString wrk = QStandardPaths::findExecutable("wrk");
    if (wrk.isEmpty()) {
        state.SkipWithError("wrk not installed (Debian package wrk)");
        return;
    }
    const std::string deviceId = "00000000-0000-4000-8000-00000000b001";
    ServerProcess program;
    if (!program.up()) {
        state.SkipWithError("the server program did not answer /health");
        return;
    }

    BareServer bare(deviceId);
    auto* listener = new QTcpServer(&bare);
    if (!listener->listen(QHostAddress::LocalHost, 0)) {
        state.SkipWithError("the bare server could not listen");
        return;
    }
    bare.bind(listener);
    const QString ours = QString("http://127.0.0.1:%1%2").arg(program.port()).arg(path);
    const QString theirs = QString("http://127.0.0.1:%1%2").arg(listener->serverPort()).arg(path);

    constexpr int kRounds = 3;
    for (auto _ : state) {
        double oursRps = 0, bareRps = 0, p50 = 0, p99 = 0, bareP99 = 0, non2xx = 0;
        for (int round = 0; round < kRounds; ++round) {
            const WrkResult b = runWrk(wrk, theirs);
            const WrkResult o = runWrk(wrk, ours);
            if (!b.error.empty() || !o.error.empty()) {
                state.SkipWithError(b.error.empty() ? o.error.c_str() : b.error.c_str());
                break;
            }
            bareRps += b.requestsPerSecond / kRounds;
            oursRps += o.requestsPerSecond / kRounds;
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
        state.counters["log_mb"] = static_cast<double>(program.logBytes()) / 1e6;
        state.SetIterationTime(10.0 * kRounds);
    }
}

void BM_HealthThroughputWrk(benchmark::State& state) {
    programAgainstBare(state, "/health");
}
BENCHMARK(BM_HealthThroughputWrk)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ConfigThroughputWrk(benchmark::State& state) {
    programAgainstBare(state, "/api/v1/pos/config");
}
BENCHMARK(BM_ConfigThroughputWrk)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The program beside the baseline named by KELMOR_BASELINE_SERVER (or the bare server), under
// the same wrk load in turn, five times; the counters are the medians.
void programAgainstBaseline(benchmark::State& state, const QStringList& load) {
    const QString wrk = QStandardPaths::findExecutable("wrk");
    if (wrk.isEmpty()) {
        state.SkipWithError("wrk not installed (Debian package wrk)");
        return;
    }
    const std::string deviceId = "00000000-0000-4000-8000-00000000b001";
    ServerProcess program;
    const QString baselineBinary = qEnvironmentVariable("KELMOR_BASELINE_SERVER");
    std::unique_ptr<ServerProcess> baselineProgram;
    BareServer bare(deviceId);
    quint16 baselinePort = 0;
    if (!baselineBinary.isEmpty()) {
        baselineProgram = std::make_unique<ServerProcess>(baselineBinary);
        if (!baselineProgram->up()) {
            state.SkipWithError("the baseline program did not answer /health");
            return;
        }
        baselinePort = baselineProgram->port();
    } else {
        auto* listener = new QTcpServer(&bare);
        if (!listener->listen(QHostAddress::LocalHost, 0)) {
            state.SkipWithError("the bare server could not listen");
            return;
        }
        bare.bind(listener);
        baselinePort = listener->serverPort();
    }
    if (!program.up()) {
        state.SkipWithError("the server program did not answer /health");
        return;
    }
    const QString ours = QString("http://127.0.0.1:%1/health").arg(program.port());
    const QString theirs = QString("http://127.0.0.1:%1/health").arg(baselinePort);

    constexpr int kRounds = 5;
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (auto _ : state) {
        std::vector<double> oursRps, baseRps, oursP50, baseP50;
        for (int round = 0; round < kRounds; ++round) {
            const WrkResult b = runWrk(wrk, theirs, load);
            const WrkResult o = runWrk(wrk, ours, load);
            if (!b.error.empty() || !o.error.empty()) {
                state.SkipWithError(b.error.empty() ? o.error.c_str() : b.error.c_str());
                return;
            }
            baseRps.push_back(b.requestsPerSecond);
            oursRps.push_back(o.requestsPerSecond);
            baseP50.push_back(b.p50Ms);
            oursP50.push_back(o.p50Ms);
        }
        state.counters["req_per_s"] = median(oursRps);
        state.counters["baseline_req_per_s"] = median(baseRps);
        state.counters["ratio_to_baseline"] = median(oursRps) / median(baseRps);
        state.counters["p50_us"] = median(oursP50) * 1000.0;
        state.counters["baseline_p50_us"] = median(baseP50) * 1000.0;
        state.SetIterationTime(2.0 * 3.0 * kRounds);
    }
}

void BM_HealthRoundTripWrk(benchmark::State& state) {
    programAgainstBaseline(state, {"-t1", "-c1", "-d3s"});
}
BENCHMARK(BM_HealthRoundTripWrk)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_HealthShortConnectionsWrk(benchmark::State& state) {
    programAgainstBaseline(state, {"-t1", "-c4", "-d3s", "-H", "Connection: close"});
}
BENCHMARK(BM_HealthShortConnectionsWrk)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelmor

// Sockets and timers need an application object.
