// The cloud outbox drained by the built program, measured from outside: the program with its
// test seam (kelmor_server_under_test: its cloud at a loopback address) against the fake cloud
// as a program of its own (kelmor_fake_cloud, the stateful branch answering every request 20 ms
// after it came, as a distant cloud does). Ten terminals open their cashier sessions and write
// orders over HTTP while the program is not signed in, so that the backlog is the program's own
// writes (each session's opening the parent of its orders); then a terminal signs the program in
// and the drain begins.
//
// BM_OutboxDrainProgram: the entries per second from the first push to an empty outbox (read
// from the file beside the program), and B = 1 / the median round trip of a request to that
// cloud from here, what its latency allows with one push in flight; `of_latency_bound` is their
// ratio (target: at least 0.8). Beside it the program's processor time per entry by thread.
//
// BM_OutboxDrainProgramLanWrites: fifty terminals paced at half the raw commit rate, once while
// nothing drains (not signed in) and once while the backlog drains (a few seconds after the
// sign-in, once its first pull is over); the p99 of their writes in both and the ratio (target:
// at most 1.2), and the pushes the drain kept up meanwhile, as a share of what the latency
// allows.
//
// KELMOR_BENCH_SERVER runs another build of the program instead.
#include "bench/support/blocking_http_client.h"
#include "bench/support/order_terminals.h"
#include "bench/support/percentile.h"
#include "bench/support/raw_commit_rate.h"
#include "bench/support/server_program.h"
#include "core/models/user.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelmor {
namespace {

using namespace bench;
using SteadyClock = std::chrono::steady_clock;

constexpr int kCloudLatencyMs = 20;
constexpr int kBacklogTerminals = 10;
constexpr int kLanTerminals = 50;
constexpr int kLanBacklogCycles = 16;
constexpr int kLanCycles = 60;
constexpr int kRoundTrips = 30;
constexpr std::chrono::seconds kSettle{5};
const std::pair<const char*, const char*> kThreadsOfWrites[] = {{"loop", "loop"},
                                                                {"kelmor-lan", "lan"},
                                                                {"kelmor-database", "db"},
                                                                {"kelmor-db-reade", "reader"},
                                                                {"all", "process"}};

// The fake cloud program, steered through its standard input.
class CloudProgram {
public:
    CloudProgram() {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(KELMOR_FAKE_CLOUD_BINARY, {"--port", "0", "--ws-port", "0", "--journal",
                                                  QString::fromStdString(journal_)});
        const std::string prefix = "kelmor_fake_cloud listening on 127.0.0.1:";
        for (int i = 0; i < 2; ++i) {
            const std::string line = readLine();
            if (line.starts_with(prefix))
                port_ = static_cast<quint16>(std::stoi(line.substr(prefix.size())));
        }
    }
    ~CloudProgram() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }
    quint16 port() const { return port_; }
    // The pushes it accepted so far: its journal's lines.
    std::int64_t pushes() const {
        QFile journal(QString::fromStdString(journal_));
        if (!journal.open(QIODevice::ReadOnly)) return 0;
        return journal.readAll().count('\n');
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The answer line of one command.
    std::string command(const std::string& line) {
        process_.write(QByteArray::fromStdString(line + "\n"));
        process_.waitForBytesWritten(5000);
        return readLine();
    }

private:
    std::string readLine() {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
        while (!process_.canReadLine() && SteadyClock::now() < deadline)
            process_.waitForReadyRead(100);
        return process_.readLine().trimmed().toStdString();
    }

    test::TempDir folder_;
    std::string journal_ = folder_.file("pushes.jsonl");
    QProcess process_;
    quint16 port_ = 0;
};

std::int64_t liveEntries(const std::string& file) {
    sqlite3* handle = nullptr;
    std::int64_t live = -1;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(handle,
                               "SELECT COUNT(*) FROM outbox_entries WHERE dead_lettered_at IS NULL",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            live = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(handle);
    return live;
}

std::int64_t deadEntries(const std::string& file) {
    sqlite3* handle = nullptr;
    std::int64_t dead = -1;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(
                handle, "SELECT COUNT(*) FROM outbox_entries WHERE dead_lettered_at IS NOT NULL",
                -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            dead = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(handle);
    return dead;
}

// A branch whose terminals wrote while the program was not signed in: the program running on a
// file with the menu and the cashiers, each terminal's session opened over HTTP.
struct OfflineBranch {
    CloudProgram cloud;
    test::ServerHome home;
    std::string file = programDatabaseFile(home);
    std::unique_ptr<ServerProgram> program;
    std::string failure;

    explicit OfflineBranch(int terminals) {
        QFile ini(home.path("config/kelmor/kelmor/preferences.ini"));
        if (ini.open(QIODevice::WriteOnly))
            ini.write(QString("[General]\nkelmor.server.port=%1\nkelmor.server.branchId=b-1\n")
                          .arg(home.restPort)
                          .toUtf8());
        ini.close();
        QDir().mkpath(QString::fromStdString(std::filesystem::path(file).parent_path().string()));
        {
            db::AppDatabase database([f = file] { return f; }, db::appSchemaHooks());
            test::runTask(database.transaction([terminals](db::Db& t) {
                seedTerminalsMenu(t);
                for (int n = 0; n < terminals; ++n) {
                    db::UsersDao{}.upsert(t, User{.id = "emp-" + std::to_string(n),
                                                  .deviceId = "server",
                                                  .name = "Cashier " + std::to_string(n),
                                                  .isActive = true});
                }
            }));
            test::runTask(database.close());
        }
        QProcessEnvironment env = home.environment();
        env.insert("KELMOR_TEST_CLOUD_URL", QString::fromStdString(cloud.url()));
        program = std::make_unique<ServerProgram>(
            benchServerBinary(KELMOR_SERVER_UNDER_TEST_BINARY), env);
        if (cloud.port() == 0) {
            failure = "the fake cloud did not start";
        } else if (!program->waitHealthy(home.restPort)) {
            failure = "the program did not answer /health";
        } else {
            BlockingHttpClient client(home.restPort);
            for (int n = 0; n < terminals && failure.empty(); ++n) {
                const HttpAnswer opened = client.request(
                    "POST", "/api/v1/pos/sessions/open",
                    {{"X-Device-Id", deviceName(n)}, {"Idempotency-Key", "open-" + deviceName(n)}},
                    Json{{"employeeId", "emp-" + std::to_string(n)}, {"openingCash", 100000}}
                        .dump());
                if (opened.status != 201) failure = "session open: " + opened.body;
            }
        }
    }

    std::string signIn() {
        BlockingHttpClient client(home.restPort);
        const HttpAnswer login = client.request("POST", "/api/v1/pos/auth/login", {},
                                                R"({"email":"aziza@kelmor.uz","password":"pa55"})");
        return login.status / 100 == 2 ? std::string() : "sign-in: " + login.body;
    }
};

// Writes of every terminal of the round; failures counted.
std::vector<double> roundWrites(TerminalFleet& fleet, std::chrono::nanoseconds period, int cycles,
                                int& failures, std::string& firstFailure) {
    std::vector<TerminalRun> runs;
    fleet.round(period, cycles, runs);
    std::vector<double> all;
    for (const TerminalRun& run : runs) {
        if (run.failures > 0 && firstFailure.empty()) firstFailure = run.firstFailure;
        failures += run.failures;
        for (int s = 0; s < kSteps; ++s)
            all.insert(all.end(), run.latenciesMs[s].begin(), run.latenciesMs[s].end());
    }
    return all;
}

// The median round trip, in milliseconds, of a request to the cloud from here.
double cloudRoundTripMs(quint16 port) {
    BlockingHttpClient client(port);
    std::vector<double> millis;
    for (int i = 0; i < kRoundTrips; ++i) {
        const auto sent = SteadyClock::now();
        client.request("GET", "/api/v1/pos/me", {});
        millis.push_back(
            std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count());
    }
    return percentile(millis, 0.5);
}

void BM_OutboxDrainProgram(benchmark::State& state) {
    OfflineBranch branch(kBacklogTerminals);
    if (!branch.failure.empty()) {
        state.SkipWithError(branch.failure.c_str());
        return;
    }
    TerminalFleet fleet(branch.home.restPort, kBacklogTerminals);
    int failures = 0;
    std::string firstFailure;
    roundWrites(fleet, std::chrono::nanoseconds(0), kCyclesPerTerminal, failures, firstFailure);
    if (failures > 0) state.SetLabel(firstFailure.substr(0, 200));
    branch.cloud.command("mode answer " + std::to_string(kCloudLatencyMs));
    const double roundTripMs = cloudRoundTripMs(branch.cloud.port());
    const std::int64_t backlog = liveEntries(branch.file);

    double seconds = 0.0;
    std::int64_t drained = 0;
    CpuByThread spent;
    for (auto _ : state) {
        const CpuByThread cpuBefore = processCpu(branch.program->pid());
        if (const std::string refused = branch.signIn(); !refused.empty()) {
            state.SkipWithError(refused.c_str());
            return;
        }
        // Generous: a fifth of the rate the latency allows.
        const double limit = 60.0 + 5.0 * static_cast<double>(backlog) * roundTripMs / 1000.0;
        const auto signedIn = SteadyClock::now();
        std::optional<SteadyClock::time_point> first;
        std::int64_t atFirst = 0;
        std::int64_t live = backlog;
        while (live > 0 &&
               std::chrono::duration<double>(SteadyClock::now() - signedIn).count() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            live = liveEntries(branch.file);
            if (!first && live >= 0 && live < backlog) {
                first = SteadyClock::now();
                atFirst = live;
            }
        }
        spent = cpuSince(cpuBefore, processCpu(branch.program->pid()));
        if (!first || live != 0) {
            state.SkipWithError("the outbox did not drain in time");
            return;
        }
        seconds = std::chrono::duration<double>(SteadyClock::now() - *first).count();
        drained = atFirst;
        state.SetIterationTime(seconds);
    }
    const double rate = static_cast<double>(drained) / seconds;
    const double bound = 1000.0 / roundTripMs;
    const double entries = static_cast<double>(backlog);
    state.counters["entries"] = entries;
    state.counters["dead_letters"] = static_cast<double>(deadEntries(branch.file));
    state.counters["entries_per_s"] = rate;
    state.counters["cloud_round_trip_ms"] = roundTripMs;
    state.counters["latency_bound_B"] = bound;
    state.counters["of_latency_bound"] = rate / bound;
    state.counters["ms_per_entry_beyond_latency"] = 1000.0 / rate - roundTripMs;
    for (const auto& [thread, label] : {std::pair{"loop", "loop"},
                                        {"kelmor-database", "db"},
                                        {"kelmor-db-reade", "reader"},
                                        {"kelmor-log", "log"},
                                        {"all", "process"}})
        state.counters[std::string(label) + "_cpu_ms_per_entry"] = 1000.0 * spent[thread] / entries;
    state.counters["failures"] = failures;
}
BENCHMARK(BM_OutboxDrainProgram)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OutboxDrainProgramLanWrites(benchmark::State& state) {
    OfflineBranch branch(kLanTerminals);
    if (!branch.failure.empty()) {
        state.SkipWithError(branch.failure.c_str());
        return;
    }
    int failures = 0;
    std::string firstFailure;
    // The backlog, written back to back; it warms the program up as well.
    TerminalFleet fleet(branch.home.restPort, kLanTerminals);
    roundWrites(fleet, std::chrono::nanoseconds(0), kLanBacklogCycles, failures, firstFailure);
    branch.cloud.command("mode answer " + std::to_string(kCloudLatencyMs));
    const std::string rowJson = Json{{"items", ticketLines("raw", 0)}}.dump();
    std::vector<double> quiet;
    std::vector<double> draining;
    double rawRate = 0.0;
    std::int64_t pushedWhileWriting = 0;
    double drainingSeconds = 0.0;
    CpuByThread quietCpu;
    CpuByThread drainingCpu;
    for (auto _ : state) {
        rawRate = rawTransactionsPerSecond(1.0, rowJson);
        const std::chrono::nanoseconds period(
            static_cast<std::int64_t>(1e9 * kLanTerminals / (0.5 * rawRate)));
        const auto start = SteadyClock::now();
        const CpuByThread beforeQuiet = processCpu(branch.program->pid());
        quiet = roundWrites(fleet, period, kLanCycles, failures, firstFailure);
        quietCpu = cpuSince(beforeQuiet, processCpu(branch.program->pid()));
        if (const std::string refused = branch.signIn(); !refused.empty()) {
            state.SkipWithError(refused.c_str());
            return;
        }
        const auto signedIn = SteadyClock::now();
        while (branch.cloud.pushes() == 0 &&
               SteadyClock::now() - signedIn < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The sign-in's own work (the first pull of the branch) is over before the round: what
        // is left beside the terminals is the drain.
        std::this_thread::sleep_for(kSettle);
        const std::int64_t atStart = branch.cloud.pushes();
        const auto drainingFrom = SteadyClock::now();
        const CpuByThread beforeDraining = processCpu(branch.program->pid());
        draining = roundWrites(fleet, period, kLanCycles, failures, firstFailure);
        drainingCpu = cpuSince(beforeDraining, processCpu(branch.program->pid()));
        pushedWhileWriting = branch.cloud.pushes() - atStart;
        drainingSeconds = std::chrono::duration<double>(SteadyClock::now() - drainingFrom).count();
        state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    }
    if (!firstFailure.empty()) state.SetLabel(firstFailure.substr(0, 200));
    const double quietP99 = percentile(quiet, 0.99);
    const double drainingP99 = percentile(draining, 0.99);
    state.counters["offered_per_s"] = 0.5 * rawRate;
    state.counters["quiet_p50_ms"] = percentile(quiet, 0.50);
    state.counters["quiet_p99_ms"] = quietP99;
    state.counters["draining_p50_ms"] = percentile(draining, 0.50);
    state.counters["draining_p99_ms"] = drainingP99;
    state.counters["p99_ratio"] = drainingP99 / quietP99;
    state.counters["pushed_while_writing"] = static_cast<double>(pushedWhileWriting);
    // What the drain keeps up while the terminals write, as a share of what the latency allows.
    state.counters["pushes_per_s_while_writing"] =
        static_cast<double>(pushedWhileWriting) / drainingSeconds;
    state.counters["of_latency_bound_while_writing"] =
        static_cast<double>(pushedWhileWriting) / drainingSeconds /
        (1000.0 / cloudRoundTripMs(branch.cloud.port()));
    // Where the program's processor time per write went in each round.
    for (const auto& [thread, label] : kThreadsOfWrites) {
        state.counters[std::string("quiet_") + label + "_cpu_us_per_write"] =
            1e6 * quietCpu[thread] / static_cast<double>(quiet.size());
        state.counters[std::string("draining_") + label + "_cpu_us_per_write"] =
            1e6 * drainingCpu[thread] / static_cast<double>(draining.size());
    }
    state.counters["failures"] = failures;
}
BENCHMARK(BM_OutboxDrainProgramLanWrites)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor
