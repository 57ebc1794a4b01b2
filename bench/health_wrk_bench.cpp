// GET "/health" and "/api/v1/pos/config" throughput of the built server program (its console
// and log-file sinks on, every request's line written as in a branch) under wrk on loopback (4
// wrk threads, 50 keep-alive connections, 5 seconds each), beside a bare Qt HttpServer in this
// process whose coroutine handler yields to its event loop once and answers the same body with
// nothing around it, in the same benchmark so that the ratio is from one moment of the machine.
// The two are measured in turn three times (bare, ours, …) to even out a load that drifts.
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

#include <coroutine>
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
    ServerProcess() {
        process_.setProcessEnvironment(home_.environment());
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(KELMOR_SERVER_BINARY, {});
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

}  // namespace
}  // namespace kelmor

// Sockets and timers need an application object.
