// The order list route and order creation on a file with years of a busy branch: 1,000,000
// orders over three years (about 900 a day; nearly all completed, some cancelled) and today's
// 300, of which 40 are still open. Over HTTP through the whole pipeline of the real server,
// one terminal on its own thread sending one request after another; reported as p50 and p99:
//   today     GET ?from=<today 00:00>                  the open orders a terminal shows
//   status    GET ?status=completed                    the first page of a long history
//   page3     GET ?status=completed&page=3&size=50
//   todays_completed GET ?status=completed&from=<today 00:00>
// and the create latency on that file beside the same on an empty one; the first creation of
// a day, which seeds the day's order counter from the orders already in the file, separately.
// The target for the list is 50 ms.
//
// The baseline of the same run (counters "unindexed_…") is the file without the two indexes
// that every opening adds for the status list and the creation time, dropped after the first
// measurements. A query that needs seconds is sent fewer times (at most 20 s of requests
// each). The file is made inside SQLite from one encoded order per status in a few minutes;
// it takes about 4 GB under TMPDIR.
#include "bench/support/bench_rest_deps.h"
#include "bench/support/blocking_http_client.h"
#include "bench/support/percentile.h"
#include "core/enums/enum_traits.h"
#include "core/models/order.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/auth/in_memory_token_storage.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/in_memory_profile_cache.h"
#include "server/rest/rest_server.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr int kHistoryDays = 3 * 365;
constexpr int kTodayOrders = 300;
constexpr int kTodayOpen = 40;
constexpr int kRequestsPerQuery = 200;
constexpr int kCreates = 200;

// Placeholders in the row template for the values that differ from one order to the next.
constexpr const char* kIdPlaceholder = "@id@";
constexpr const char* kNumberPlaceholder = "@number@";
constexpr const char* kDevicePlaceholder = "@device@";
constexpr const char* kTablePlaceholder = "@table@";
constexpr const char* kWaiterPlaceholder = "@waiter@";
constexpr const char* kSessionPlaceholder = "@session@";
constexpr const char* kTimePlaceholder = "@time@";

DateTime startOfToday() {
    DateTimeFields f = fieldsOf(DateTime::now());
    f.hour = f.minute = f.second = f.microsecond = 0;
    return dateTimeFromFields(f, false);
}

// A three-line ticket, the size of a real one.
Order historicOrder(const std::string& id, const std::string& number, DateTime createdAt,
                    OrderStatus status) {
    Order order{.id = id,
                .orderNumber = number,
                .deviceId = kDevicePlaceholder,
                .status = status,
                .createdAt = createdAt,
                .updatedAt = createdAt,
                .tableId = kTablePlaceholder,
                .waiterId = kWaiterPlaceholder,
                .guestCount = 2,
                .cashierSessionId = kSessionPlaceholder};
    for (int line = 0; line < 3; ++line) {
        order.items.push_back(OrderItem{.id = id + "-" + std::to_string(line),
                                        .productId = "product-" + std::to_string(line * 5),
                                        .productName = "Palov with extras",
                                        .unitPrice = 32000.0,
                                        .quantity = 1 + line,
                                        .totalPrice = 32000.0 * (1 + line),
                                        .firedQuantity = 1 + line,
                                        .readyQuantity = 1 + line});
        order.subtotal += order.items.back().totalPrice;
    }
    order.total = order.subtotal;
    return order;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The stored JSON of an order of the status, with a placeholder for every value that differs
// from one order to the next; the SQL of fillRows puts the values in.
std::string rowTemplate(OrderStatus status) {
    const DateTime marker =
        dateTimeFromFields(DateTimeFields{.year = 2001, .month = 1, .day = 1}, false);
    std::string json =
        historicOrder(kIdPlaceholder, kNumberPlaceholder, marker, status).toJson().dump();
    replaceAll(json, marker.toIsoString(), kTimePlaceholder);
    return json;
}

// Orders `first` .. `first + count - 1` in one statement: row i is created `step` seconds after
// row i - 1, from `start` on; every `everyCancelled`-th is cancelled (none when 0), the others
// have `status`. SQLite makes the rows itself, so a million take seconds rather than the minutes
// of encoding each order on its own; columns and JSON are those OrdersDao would write.
void fillRows(db::Db& c, long first, long count, std::int64_t start, double step,
              OrderStatus status, long everyCancelled) {
    auto put = [](std::string json, const char* placeholder, const std::string& value) {
        return "replace(" + json + ", '" + placeholder + "', " + value + ")";
    };
    std::string json = "json";
    json = put(json, kIdPlaceholder, "'h-' || i");
    json = put(json, kNumberPlaceholder, "CAST(i % 900 + 1 AS TEXT)");
    json = put(json, kDevicePlaceholder, "'pos-' || (i % 8 + 1)");
    json = put(json, kTablePlaceholder, "'t-' || (i % 30 + 1)");
    json = put(json, kWaiterPlaceholder, "'u-waiter-' || (i % 12)");
    json = put(json, kSessionPlaceholder, "'session-' || (i / 300)");
    json = put(json, kTimePlaceholder,
               "strftime('%Y-%m-%dT%H:%M:%S', at, 'unixepoch', 'localtime') || '.000'");
    const Order sample = historicOrder(kIdPlaceholder, kNumberPlaceholder, DateTime::now(), status);
    c.execute("WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n"
              "  WHERE i < ?1 + ?2 - 1),"
              " r AS (SELECT i, ?3 + CAST((i - ?1) * ?4 AS INTEGER) AS at,"
              "  CASE WHEN ?7 > 0 AND i % ?7 = 0 THEN ?8 ELSE ?5 END AS status,"
              "  CASE WHEN ?7 > 0 AND i % ?7 = 0 THEN ?9 ELSE ?6 END AS json FROM n)"
              " INSERT INTO orders (id, device_id, order_type, source, status, table_id,"
              "  cashier_session_id, total, discount, version, created_at, updated_at, deleted,"
              "  raw_json)"
              " SELECT 'h-' || i, 'pos-' || (i % 8 + 1), 'dineIn', 'own', status,"
              "  't-' || (i % 30 + 1), 'session-' || (i / 300), ?10, 0, 1, at, at, 0, " +
                  json + " FROM r",
              std::int64_t{first}, std::int64_t{count}, start, step, enumName(status),
              rowTemplate(status), std::int64_t{everyCancelled}, enumName(OrderStatus::cancelled),
              rowTemplate(OrderStatus::cancelled), sample.total);
}

// Runs the work on the database worker; on a loaded machine a step over a million rows may take
// far longer than a test's wait.
void onWorker(test::TempDatabase& temp, std::function<void(db::Db&)> work) {
    test::runTask(temp.db().run(std::move(work)), 30 * 60 * 1000);
}

// Fills the file: `history` orders spread evenly over the past three years (every 33rd
// cancelled, the rest completed), then today's, the last of them still open.
void fill(test::TempDatabase& temp, long history) {
    const std::int64_t today = startOfToday().epochSeconds();
    const double step = kHistoryDays * 86400.0 / static_cast<double>(history);
    // Commits of a bounded size keep the write-ahead log small.
    constexpr long kBatch = 25000;
    for (long first = 0; first < history; first += kBatch) {
        const long count = std::min(kBatch, history - first);
        const std::int64_t start =
            today - kHistoryDays * 86400L + static_cast<std::int64_t>(step * first);
        onWorker(temp, [=](db::Db& c) {
            c.transaction([&](db::Db& t) {
                fillRows(t, first, count, start, step, OrderStatus::completed, 33);
            });
        });
    }
    const double todayStep = std::max<double>(
        1.0, static_cast<double>(DateTime::now().epochSeconds() - today) / kTodayOrders);
    onWorker(temp, [=](db::Db& c) {
        fillRows(c, history, kTodayOrders - kTodayOpen, today, todayStep, OrderStatus::completed,
                 0);
        fillRows(c, history + kTodayOrders - kTodayOpen, kTodayOpen,
                 today + static_cast<std::int64_t>(todayStep * (kTodayOrders - kTodayOpen)),
                 todayStep, OrderStatus::preparing, 0);
    });
}

struct ListServer {
    test::TempDatabase temp{db::appSchemaHooks()};
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::unique_ptr<RestServer> server;

    explicit ListServer(long history) {
        if (history > 0) fill(temp, history);
        server = std::make_unique<RestServer>(bench::loopbackRestDeps(
            "00000000-0000-4000-8000-00000000b003", &temp.db(), bus, DateTime::now()));
        test::runTask(server->start());
    }
    ~ListServer() { test::runTask(server->stop()); }

    // Runs `work` on a terminal thread while the server serves on this one.
    void fromTerminal(const std::function<void(bench::BlockingHttpClient&)>& work) {
        std::atomic<bool> done{false};
        std::string failure;
        std::thread terminal([&] {
            try {
                bench::BlockingHttpClient client(static_cast<std::uint16_t>(server->port()));
                work(client);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            done = true;
        });
        test::spinUntil([&] { return done.load(); }, 1800000);
        terminal.join();
        if (!failure.empty()) throw std::runtime_error(failure);
    }
};

using bench::percentile;

double millisSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Latencies of up to `count` requests (fewer once 20 s have passed), each checked for its
// status.
std::vector<double> timeRequests(bench::BlockingHttpClient& client, int count,
                                 const std::function<bench::HttpAnswer(int)>& send, int expected) {
    std::vector<double> latencies;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
    for (int i = 0; i < count && (i < 3 || SteadyClock::now() < deadline); ++i) {
        const auto start = SteadyClock::now();
        const bench::HttpAnswer answer = send(i);
        latencies.push_back(millisSince(start));
        if (answer.status != expected) {
            throw std::runtime_error(std::to_string(answer.status) + " " +
                                     answer.body.substr(0, 200));
        }
    }
    return latencies;
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& ms) {
    state.counters[name + "_p50_ms"] = percentile(ms, 0.50);
    state.counters[name + "_p99_ms"] = percentile(ms, 0.99);
}

// Creations by one terminal; the first one of the day on its own.
void measureCreates(benchmark::State& state, ListServer& branch, const std::string& prefix) {
    branch.fromTerminal([&](bench::BlockingHttpClient& client) {
        auto create = [&](int i) {
            const Json body{{"status", "confirmed"},
                            {"items", Json::array({Json{{"id", prefix + std::to_string(i)},
                                                        {"productId", "product-1"},
                                                        {"productName", "Tea"},
                                                        {"unitPrice", 5000.0},
                                                        {"quantity", 1},
                                                        {"totalPrice", 5000.0}}})}};
            return client.request("POST", "/api/v1/pos/orders", {{"X-Device-Id", "pos-1"}},
                                  body.dump());
        };
        const std::vector<double> first = timeRequests(client, 1, create, 201);
        state.counters[prefix + "first_create_ms"] = first[0];
        report(state, prefix + "create",
               timeRequests(
                   client, kCreates, [&](int i) { return create(i + 1); }, 201));
    });
}

void measureLists(benchmark::State& state, ListServer& branch, const std::string& prefix) {
    const std::string today =
        QUrl::toPercentEncoding(QString::fromStdString(startOfToday().toIsoString())).toStdString();
    const std::pair<const char*, std::string> queries[] = {
        {"today", "?from=" + today},
        {"status", "?status=completed"},
        {"page3", "?status=completed&page=3&size=50"},
        {"todays_completed", "?status=completed&from=" + today},
    };
    branch.fromTerminal([&](bench::BlockingHttpClient& client) {
        for (const auto& [name, query] : queries) {
            const std::string target = "/api/v1/pos/orders" + query;
            report(state, prefix + name,
                   timeRequests(
                       client, kRequestsPerQuery,
                       [&](int) { return client.request("GET", target, {}); }, 200));
        }
    });
}

void BM_OrderListOnYearsOfOrders(benchmark::State& state) {
    const long history = state.range(0);
    for (auto _ : state) {
        const auto buildStart = SteadyClock::now();
        ListServer branch(history);
        state.counters["fill_s"] = millisSince(buildStart) / 1000.0;
        state.counters["file_mb"] =
            static_cast<double>(QFileInfo(QString::fromStdString(branch.temp.path())).size()) /
            (1024.0 * 1024.0);
        measureLists(state, branch, "");
        measureCreates(state, branch, "");

        onWorker(branch.temp, [](db::Db& c) {
            c.executeScript("DROP INDEX idx_orders_live_status_created;"
                            "DROP INDEX idx_orders_created;"
                            "DELETE FROM order_number_sequences;");
        });
        measureLists(state, branch, "unindexed_");
        measureCreates(state, branch, "unindexed_");
    }
    ListServer empty(0);
    measureCreates(state, empty, "empty_");
}
BENCHMARK(BM_OrderListOnYearsOfOrders)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelmor
