// The built program on a long history, measured from outside as a branch's terminals meet it:
//   StartUp              time to GET /health (median of three starts after a first one that
//                        builds what the opening adds to an older file), then the CPU seconds
//                        the process spends in the first 2 s and in the 8 s after, and its
//                        resident memory 10 s after /health and at most in that time;
//   Reports              the five sales reports over the newest 92 days (the first call after
//                        the start, then the median of three), and on the three-year file over
//                        92 days two years back; goal: at most 1 s each;
//   WritesBesideReports  ten terminals writing at 20 a second each (an order taken, locked and
//                        completed), alone and with the five reports running back to back beside
//                        them, in alternating phases; goal: write p99 beside at most 1.2 x alone;
//   Lists                the lists the terminals ask for (orders by status, session, device,
//                        day and table, the active orders, payments, sessions, cash movements,
//                        customers, debtors, reservations, tables, staff, the queue display):
//                        the first call and the median of twenty; goal: at most 50 ms. Beside
//                        them, GET /health: the floor of a request.
// Each on three files: an empty one (the anchor: what the history adds), 100,000 orders over 92
// days, and 1,000,000 orders over three years stored oldest last, as after a restore. The big
// files come from bench/history_file_maker, which this benchmark runs to make them in TMPDIR
// (about 0.7 and 7 GB; the million takes a minute or two) and removes at the end, unless
// KELMOR_HISTORY_100K and KELMOR_HISTORY_1M name files made before: the benchmark then writes
// today's orders into those. KELMOR_BENCH_SERVER runs another build of the program (a baseline).
#include "bench/support/blocking_http_client.h"
#include "bench/support/percentile.h"
#include "core/utils/date_time.h"
#include "tests/support/server_home.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUuid>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelmor {
namespace {

using bench::BlockingHttpClient;
using bench::percentile;
using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

// ---- the files ----

enum class History { none, quarter, threeYears };

const char* nameOf(History history) {
    switch (history) {
        case History::none: return "empty";
        case History::quarter: return "100k orders, 92 days";
        case History::threeYears: return "1M orders, 3 years, oldest last";
    }
    return "";
}

// The files of a run: made once, on first use, by the maker; removed with the run.
class HistoryFiles {
public:
    static HistoryFiles& get() {
        static HistoryFiles files;
        return files;
    }

    // The file's path; empty for the empty branch.
    std::string path(History history) {
        if (history == History::none) return {};
        const std::lock_guard lock(mutex_);
        auto [it, fresh] = paths_.try_emplace(history);
        if (fresh) {
            std::optional<std::string> path = given(history);
            it->second = path ? *path : make(history);
        }
        return it->second;
    }

private:
    static std::optional<std::string> given(History history) {
        const char* name =
            history == History::quarter ? "KELMOR_HISTORY_100K" : "KELMOR_HISTORY_1M";
        const QString path = qEnvironmentVariable(name);
        if (path.isEmpty()) return std::nullopt;
        if (!QFile::exists(path)) throw std::runtime_error(std::string(name) + ": no such file");
        return path.toStdString();
    }

    std::string make(History history) {
        const bool big = history == History::threeYears;
        const std::string out = dir_.file(big ? "history-1m.db" : "history-100k.db");
        QStringList args{"--out", QString::fromStdString(out)};
        args << "--orders" << (big ? "1000000" : "100000") << "--days" << (big ? "1095" : "92");
        if (big) args << "--oldest-last";
        QProcess maker;
        maker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        maker.setStandardOutputFile(QProcess::nullDevice());
        maker.start(KELMOR_HISTORY_MAKER, args);
        if (!maker.waitForFinished(30 * 60 * 1000) || maker.exitCode() != 0)
            throw std::runtime_error("history_file_maker failed for " + out);
        return out;
    }

    std::mutex mutex_;
    test::TempDir dir_;
    std::map<History, std::string> paths_;
};

// ---- the program ----

std::string serverBinary() {
    const QString other = qEnvironmentVariable("KELMOR_BENCH_SERVER");
    return other.isEmpty() ? std::string(KELMOR_SERVER_BINARY) : other.toStdString();
}

bool healthy(quint16 port) {
    try {
        BlockingHttpClient client(port);
        return client.request("GET", "/health", {}).status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

// The program started on a file (none: a fresh branch) in a home of its own.
class Program {
public:
    explicit Program(const std::string& file) {
        if (!file.empty()) {
            const QString folder = home_.path("data/kelmor/kelmor");
            QDir().mkpath(folder);
            QFile::link(QString::fromStdString(file), folder + "/kelmor_pos.db");
        }
        process_.setProcessEnvironment(home_.environment());
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        const auto start = SteadyClock::now();
        process_.start(QString::fromStdString(serverBinary()), {});
        while (!healthy(home_.restPort)) {
            if (msSince(start) > 600'000 || process_.state() == QProcess::NotRunning)
                throw std::runtime_error("the server did not answer /health");
            std::this_thread::sleep_for(2ms);
        }
        healthMs_ = msSince(start);
    }
    ~Program() {
        process_.terminate();
        if (!process_.waitForFinished(60'000)) process_.kill();
        process_.waitForFinished(10'000);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    double healthMs() const { return healthMs_; }
    quint16 port() const { return home_.restPort; }

    // User and system time of the whole process so far.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(process_.processId()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; fields >> field && i <= 15; ++i) {
            if (i == 14 || i == 15) ticks += std::stod(field);
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    double residentMb() const {
        std::ifstream status("/proc/" + std::to_string(process_.processId()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
        }
        return 0;
    }

private:
    test::ServerHome home_;
    QProcess process_;
    double healthMs_ = 0;
};

// One request and its time; throws on a refusal.
double timedGet(BlockingHttpClient& client, const std::string& target,
                std::size_t* bytes = nullptr) {
    const auto start = SteadyClock::now();
    const bench::HttpAnswer answer = client.request("GET", target, {{"X-Device-Id", "pos-01"}});
    const double ms = msSince(start);
    if (answer.status != 200)
        throw std::runtime_error("GET " + target + " answered " + std::to_string(answer.status));
    if (bytes) *bytes = answer.body.size();
    return ms;
}

// ---- start-up ----

constexpr int kStarts = 3;

void BM_StartUp(benchmark::State& state, History history) {
    for (auto _ : state) {
        const std::string file = HistoryFiles::get().path(history);
        // The first opening of a file made by an older build adds what this one needs.
        double firstMs = 0;
        {
            Program first(file);
            firstMs = first.healthMs();
        }
        std::vector<double> health, early, late, resident, peak;
        for (int i = 0; i < kStarts; ++i) {
            Program program(file);
            health.push_back(program.healthMs());
            const double cpu0 = program.cpuSeconds();
            double cpu2 = cpu0;
            double most = 0;
            const auto up = SteadyClock::now();
            for (int tick = 1; tick <= 20; ++tick) {
                std::this_thread::sleep_until(up + tick * 500ms);
                most = std::max(most, program.residentMb());
                if (tick == 4) cpu2 = program.cpuSeconds();
            }
            early.push_back(cpu2 - cpu0);
            late.push_back(program.cpuSeconds() - cpu2);
            resident.push_back(program.residentMb());
            peak.push_back(most);
        }
        state.SetIterationTime(median(health) / 1000.0);
        state.counters["first_start_ms"] = firstMs;
        state.counters["health_ms"] = median(health);
        state.counters["health_max_ms"] = *std::max_element(health.begin(), health.end());
        state.counters["cpu_s_first_2s"] = median(early);
        state.counters["cpu_s_2_to_10s"] = median(late);
        state.counters["rss_mb_10s"] = median(resident);
        state.counters["rss_mb_peak"] = *std::max_element(peak.begin(), peak.end());
        state.SetLabel(nameOf(history));
    }
}

// ---- reports ----

const char* const kReports[] = {"summary", "employees", "categories", "products", "shifts"};

std::string isoUtc(const QDateTime& at) {
    return DateTime::fromEpochSeconds(at.toSecsSinceEpoch(), true).toIsoString();
}

// The newest 92 days: the history ends yesterday.
std::string lastQuarter(int yearsBack = 0) {
    const QDateTime to(QDate::currentDate().addYears(-yearsBack), QTime(0, 0));
    return "?from=" + isoUtc(to.addDays(-92)) + "&to=" + isoUtc(to);
}

void BM_Reports(benchmark::State& state, History history) {
    for (auto _ : state) {
        Program program(HistoryFiles::get().path(history));
        BlockingHttpClient client(program.port());
        std::vector<std::pair<std::string, std::string>> scopes = {{"", lastQuarter()}};
        if (history == History::threeYears) scopes.emplace_back("_2y_back", lastQuarter(2));
        double slowest = 0;
        for (const auto& [suffix, scope] : scopes) {
            for (const char* report : kReports) {
                const std::string target = std::string("/api/v1/pos/reports/") + report + scope;
                std::vector<double> times;
                const double first = timedGet(client, target);
                for (int i = 0; i < 3; ++i)
                    times.push_back(timedGet(client, target));
                state.counters[report + suffix + "_first_ms"] = first;
                state.counters[report + suffix + "_ms"] = median(times);
                slowest = std::max({slowest, first, median(times)});
            }
        }
        state.SetIterationTime(slowest / 1000.0);
        state.SetLabel(nameOf(history));
    }
}

// ---- writes beside reports ----

constexpr int kTerminals = 10;
constexpr auto kWritePeriod = 50ms;  // per terminal: 200 writes a second in all
constexpr auto kPhase = 4s;
constexpr int kRounds = 5;

std::string device(int terminal) {
    char name[16];
    std::snprintf(name, sizeof name, "pos-%02d", terminal + 1);
    return name;
}

Json ticket(int serial) {
    Json lines = Json::array();
    double total = 0;
    for (int line = 0; line < 4; ++line) {
        const double price = 20000.0 + 1000.0 * line;
        lines.push_back(
            Json{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()},
                 {"productId", "product-" + std::to_string((serial + line * 7) % 200)},
                 {"productName", "Dish"},
                 {"unitPrice", price},
                 {"quantity", 1},
                 {"totalPrice", price}});
        total += price;
    }
    return Json{{"status", "confirmed"},
                {"orderType", "takeaway"},
                {"items", lines},
                {"subtotal", total},
                {"total", total}};
}

// Each terminal's session: the history's cashiers, one per till.
void openSessions(quint16 port) {
    BlockingHttpClient client(port);
    for (int t = 0; t < kTerminals; ++t) {
        const Json body{{"employeeId", "cashier-" + std::to_string(t + 1)}, {"openingCash", 0}};
        const bench::HttpAnswer answer = client.request(
            "POST", "/api/v1/pos/sessions/open",
            {{"X-Device-Id", device(t)}, {"Content-Type", "application/json"}}, body.dump());
        if (answer.status != 201 && answer.status != 200)
            throw std::runtime_error("session open answered " + std::to_string(answer.status) +
                                     ": " + answer.body);
    }
}

struct PhaseResult {
    std::vector<double> latencies;
    int reports = 0;
    int failures = 0;
};

PhaseResult runPhase(quint16 port, bool withReports, std::atomic<int>& serial) {
    PhaseResult result;
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = SteadyClock::now();
    for (int t = 0; t < kTerminals; ++t) {
        threads.emplace_back([&, t] {
            std::vector<double> mine;
            int failed = 0;
            try {
                BlockingHttpClient client(port);
                auto next = start + t * kWritePeriod / kTerminals;
                const std::vector<std::pair<std::string, std::string>> headers = {
                    {"X-Device-Id", device(t)}, {"Content-Type", "application/json"}};
                // One write per period; a question the server is slow to answer takes the
                // period of the next.
                auto write = [&](const std::string& method, const std::string& target,
                                 std::vector<std::pair<std::string, std::string>> with,
                                 const std::string& body) {
                    std::this_thread::sleep_until(next);
                    next += kWritePeriod;
                    const auto sent = SteadyClock::now();
                    bench::HttpAnswer answer = client.request(method, target, with, body);
                    mine.push_back(msSince(sent));
                    if (SteadyClock::now() > next) next = SteadyClock::now();
                    return answer;
                };
                // An order's life at the till: taken, then completed under its edit lock, so
                // that the branch's open orders stay as few as a working day leaves them.
                while (!stop) {
                    const bench::HttpAnswer created =
                        write("POST", "/api/v1/pos/orders", headers, ticket(serial++).dump());
                    if (created.status != 201) {
                        ++failed;
                        continue;
                    }
                    const Json order = Json::parse(created.body);
                    const std::string path =
                        "/api/v1/pos/orders/" + order["order"]["id"].get<std::string>();
                    if (write("POST", path + "/lock", headers, "{}").status != 200) ++failed;
                    auto completing = headers;
                    completing.emplace_back("If-Match",
                                            std::to_string(order["version"].get<int>()));
                    if (write("PATCH", path + "/status", completing, R"({"status":"completed"})")
                            .status != 200)
                        ++failed;
                }
            } catch (const std::exception&) {
                ++failed;
            }
            const std::lock_guard lock(mutex);
            result.latencies.insert(result.latencies.end(), mine.begin(), mine.end());
            result.failures += failed;
        });
    }
    if (withReports) {
        threads.emplace_back([&] {
            BlockingHttpClient client(port);
            while (!stop) {
                for (const char* report : kReports) {
                    if (stop) break;
                    timedGet(client, std::string("/api/v1/pos/reports/") + report + lastQuarter());
                    const std::lock_guard lock(mutex);
                    ++result.reports;
                }
            }
        });
    }
    std::this_thread::sleep_until(start + kPhase);
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    return result;
}

void BM_WritesBesideReports(benchmark::State& state, History history) {
    for (auto _ : state) {
        Program program(HistoryFiles::get().path(history));
        openSessions(program.port());
        std::atomic<int> serial{0};
        runPhase(program.port(), false, serial);  // connections, statements and caches warm
        PhaseResult alone, beside;
        for (int round = 0; round < kRounds; ++round) {
            for (bool withReports : {false, true}) {
                PhaseResult phase = runPhase(program.port(), withReports, serial);
                PhaseResult& into = withReports ? beside : alone;
                into.latencies.insert(into.latencies.end(), phase.latencies.begin(),
                                      phase.latencies.end());
                into.reports += phase.reports;
                into.failures += phase.failures;
            }
        }
        const double aloneP99 = percentile(alone.latencies, 0.99);
        const double besideP99 = percentile(beside.latencies, 0.99);
        state.SetIterationTime(besideP99 / 1000.0);
        state.counters["alone_p50_ms"] = percentile(alone.latencies, 0.5);
        state.counters["alone_p99_ms"] = aloneP99;
        state.counters["beside_p50_ms"] = percentile(beside.latencies, 0.5);
        state.counters["beside_p99_ms"] = besideP99;
        state.counters["p99_ratio"] = aloneP99 > 0 ? besideP99 / aloneP99 : 0;
        state.counters["alone_writes_s"] =
            static_cast<double>(alone.latencies.size()) /
            (kRounds * std::chrono::duration<double>(kPhase).count());
        state.counters["beside_writes_s"] =
            static_cast<double>(beside.latencies.size()) /
            (kRounds * std::chrono::duration<double>(kPhase).count());
        state.counters["reports_beside"] = beside.reports;
        state.counters["failures"] = alone.failures + beside.failures;
        state.SetLabel(nameOf(history));
    }
}

// ---- lists ----

struct Samples {
    std::string oldSession;
    std::string newSession;
    std::string oldOrder;
};

// Keys to ask for, read from the file before the start.
Samples samplesOf(const std::string& file) {
    Samples samples;
    if (file.empty()) return samples;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot read " + file);
    }
    auto text = [db](const char* sql) {
        sqlite3_stmt* st = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
        return value;
    };
    samples.oldSession = text("SELECT id FROM shifts ORDER BY start_time LIMIT 1 OFFSET 5");
    samples.newSession = text("SELECT id FROM shifts ORDER BY start_time DESC LIMIT 1");
    samples.oldOrder = text("SELECT id FROM orders ORDER BY created_at LIMIT 1 OFFSET 50");
    sqlite3_close(db);
    return samples;
}

void BM_Lists(benchmark::State& state, History history) {
    for (auto _ : state) {
        const std::string file = HistoryFiles::get().path(history);
        const Samples samples = samplesOf(file);
        Program program(file);
        BlockingHttpClient client(program.port());
        const QDateTime today(QDate::currentDate(), QTime(0, 0));
        const std::string yesterday = "&from=" + isoUtc(today.addDays(-1)) + "&to=" + isoUtc(today);
        std::vector<std::pair<std::string, std::string>> lists = {
            {"health", "/health"},
            {"completed", "/api/v1/pos/orders?status=completed"},
            {"completed_page3", "/api/v1/pos/orders?status=completed&page=3&size=50"},
            {"cancelled", "/api/v1/pos/orders?status=cancelled"},
            {"active", "/api/v1/pos/orders?active=true"},
            {"completed_device", "/api/v1/pos/orders?status=completed&deviceId=pos-01"},
            {"completed_yesterday", "/api/v1/pos/orders?status=completed" + yesterday},
            {"open_at_table", "/api/v1/pos/orders?tableId=table-3"},
            {"sessions_active", "/api/v1/pos/sessions/active"},
            {"session_last_closed", "/api/v1/pos/sessions/last-closed"},
            {"customers", "/api/v1/pos/customers"},
            {"debtors", "/api/v1/pos/debts/debtors"},
            {"reservations", "/api/v1/pos/reservations"},
            {"tables", "/api/v1/pos/tables"},
            {"staff", "/api/v1/pos/employees"},
            {"queue_display", "/api/v1/display/queue"},
        };
        if (!samples.oldSession.empty()) {
            lists.emplace_back("completed_old_session", "/api/v1/pos/orders?status=completed&"
                                                        "sessionId=" +
                                                            samples.oldSession);
            lists.emplace_back("completed_new_session", "/api/v1/pos/orders?status=completed&"
                                                        "sessionId=" +
                                                            samples.newSession);
            lists.emplace_back("old_order", "/api/v1/pos/orders/" + samples.oldOrder);
            lists.emplace_back("old_order_payments",
                               "/api/v1/pos/payments/order/" + samples.oldOrder);
            lists.emplace_back("cash_movements_old_session",
                               "/api/v1/pos/cash-movements/session/" + samples.oldSession);
        }
        double slowest = 0;
        for (const auto& [name, target] : lists) {
            const double first = timedGet(client, target);
            std::vector<double> times;
            for (int i = 0; i < 20; ++i)
                times.push_back(timedGet(client, target));
            state.counters[name + "_first_ms"] = first;
            state.counters[name + "_ms"] = median(times);
            slowest = std::max(slowest, median(times));
        }
        state.SetIterationTime(slowest / 1000.0);
        state.SetLabel(nameOf(history));
    }
}

#define KELMOR_HISTORY_BENCH(fn)                                                                   \
    BENCHMARK_CAPTURE(fn, empty, History::none)                                                    \
        ->Iterations(1)                                                                            \
        ->UseManualTime()                                                                          \
        ->Unit(benchmark::kMillisecond);                                                           \
    BENCHMARK_CAPTURE(fn, orders_100k, History::quarter)                                           \
        ->Iterations(1)                                                                            \
        ->UseManualTime()                                                                          \
        ->Unit(benchmark::kMillisecond);                                                           \
    BENCHMARK_CAPTURE(fn, orders_1m, History::threeYears)                                          \
        ->Iterations(1)                                                                            \
        ->UseManualTime()                                                                          \
        ->Unit(benchmark::kMillisecond)

KELMOR_HISTORY_BENCH(BM_StartUp);
KELMOR_HISTORY_BENCH(BM_Reports);
KELMOR_HISTORY_BENCH(BM_Lists);
// The empty branch has no staff to open the terminals' sessions: the anchor here is the phase
// without reports.
BENCHMARK_CAPTURE(BM_WritesBesideReports, orders_100k, History::quarter)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WritesBesideReports, orders_1m, History::threeYears)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor
