// Whether PIN sign-ins keep the event loop free: 200 staff without lookup values (every
// sign-in checks all 200 bcrypt hashes), 8 verify-pin calls at once, and meanwhile a client on
// its own thread asks "/health" back to back over one keep-alive connection. Reports the
// "/health" latency during the checks beside the same figure on an idle server, and the time
// the 8 sign-ins took. Arguments: the bcrypt cost of the staff hashes.
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/features/employees/pin_check_pool.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/event_loop.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_database.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelmor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStaff = 200;
constexpr int kConcurrentSignIns = 8;

std::string bcryptHash(const std::string& phrase, int cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting);
    auto scratch = std::make_unique<crypt_data>();
    return crypt_rn(phrase.c_str(), setting, scratch.get(), static_cast<int>(sizeof(crypt_data)));
}

std::string pinOf(int staff) {
    return std::to_string(500000 + staff);  // six digits: no padded second check
}

// Asks "/health" over one keep-alive connection, one request after the other, on its own
// thread with blocking sockets, so its figures do not depend on the server's event loop.
class HealthProbe {
public:
    explicit HealthProbe(quint16 port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (ok_) {
            thread_ = std::thread([this] {
                loop();
                done_ = true;
            });
        } else {
            done_ = true;
        }
    }
    ~HealthProbe() {
        stop();
        if (fd_ >= 0) ::close(fd_);
    }
    // The probe may be waiting for an answer that only the event loop can give: keep it
    // turning until the probe is done.
    void stop() {
        stop_ = true;
        test::spinUntil([this] { return done_.load(); }, 30000);
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    // Latencies in milliseconds, sorted; valid after stop().
    std::vector<double> latencies() {
        std::sort(millis_.begin(), millis_.end());
        return millis_;
    }

private:
    void loop() {
        const std::string request = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";
        std::string buffer;
        char chunk[4096];
        while (!stop_) {
            const auto start = Clock::now();
            if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
            for (;;) {
                const auto end = buffer.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const auto cl = buffer.find("Content-Length: ");
                    const std::size_t body = cl == std::string::npos || cl > end
                                                 ? 0
                                                 : std::stoul(buffer.substr(cl + 16));
                    if (buffer.size() >= end + 4 + body) {
                        buffer.erase(0, end + 4 + body);
                        break;
                    }
                }
                const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    ok_ = false;
                    return;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            millis_.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }

    int fd_ = -1;
    std::atomic<bool> ok_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::vector<double> millis_;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

struct PinServer {
    test::TempDatabase db{db::appSchemaHooks()};
    test::RestServerFixture fixture;  // the in-memory collaborators; the server is ours
    std::unique_ptr<RestServer> server;

    explicit PinServer(int cost) {
        std::vector<User> staff;
        const DateTime at = DateTime::now();
        for (int i = 0; i < kStaff; ++i) {
            staff.push_back(User{.id = "u-" + std::to_string(i),
                                 .deviceId = "server",
                                 .name = "Xodim " + std::to_string(i),
                                 .pinHash = bcryptHash(pinOf(i), cost),
                                 .createdAt = at,
                                 .updatedAt = at});
        }
        db.transaction([staff](db::Db& c) {
            for (const User& u : staff)
                db::UsersDao().upsert(c, u);
        });
        RestServerDeps deps = fixture.deps();
        deps.database = std::shared_ptr<db::AppDatabase>(&db.db(), [](db::AppDatabase*) {});
        deps.pinChecks = std::make_shared<PinCheckPool>();  // cores - 1 threads
        server = std::make_unique<RestServer>(std::move(deps));
        test::runTask(server->start());
    }
    ~PinServer() { test::runTask(server->stop()); }
};

void reportHealth(benchmark::State& state, HealthProbe& probe) {
    const std::vector<double> ms = probe.latencies();
    state.counters["health_requests"] = static_cast<double>(ms.size());
    state.counters["health_p50_ms"] = percentile(ms, 0.50);
    state.counters["health_p99_ms"] = percentile(ms, 0.99);
    state.counters["health_max_ms"] = ms.empty() ? 0 : ms.back();
}

// The baseline: "/health" on the same server with nothing else to do, for two seconds.
void BM_HealthIdle(benchmark::State& state) {
    PinServer s(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        HealthProbe probe(s.server->port());
        if (!probe.ok()) {
            state.SkipWithError("health probe could not connect");
            break;
        }
        test::spinFor(2000);
        probe.stop();
        reportHealth(state, probe);
        state.SetIterationTime(2.0);
    }
}
BENCHMARK(BM_HealthIdle)->Arg(6)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HealthDuringEightPinSignIns(benchmark::State& state) {
    PinServer s(static_cast<int>(state.range(0)));
    const quint16 port = s.server->port();
    for (auto _ : state) {
        HealthProbe probe(port);
        if (!probe.ok()) {
            state.SkipWithError("health probe could not connect");
            break;
        }
        std::vector<std::unique_ptr<test::HttpTestClient>> clients;
        const auto start = Clock::now();
        for (int i = 0; i < kConcurrentSignIns; ++i) {
            clients.push_back(std::make_unique<test::HttpTestClient>(port));
            const std::string body =
                R"({"pin":")" + pinOf(i * (kStaff / kConcurrentSignIns)) + "\"}";
            clients.back()->send(
                test::HttpTestClient::format("POST", "/api/v1/pos/employees/verify-pin", {}, body));
        }
        int ok = 0;
        int refused = 0;
        for (auto& client : clients) {
            const auto answer = client->read(300000);
            if (answer && answer->status == 200) ++ok;
            if (answer && answer->status == 429) ++refused;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        probe.stop();
        reportHealth(state, probe);
        state.counters["sign_ins_ok"] = ok;
        state.counters["sign_ins_429"] = refused;
        state.counters["sign_ins_wall_s"] = seconds;
        state.counters["check_threads"] = PinCheckPool::defaultThreadCount();
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_HealthDuringEightPinSignIns)
    ->Arg(6)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor
