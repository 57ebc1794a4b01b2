// The sales reports over a busy quarter: 50,000 completed orders of four lines on average,
// spread over 92 days, two status events each, one session a day, 200 products in 20
// categories. Times the products, employees and categories reports over the whole 92 days
// (goal: at most 1 s each), and the order writes of ten terminals at a steady pace, alone and
// with reports running back to back beside them, in alternating phases of one run on one file
// (goal: write p99 raised by at most 20 %). The event loop's longest stall in each kind of phase
// is reported too: a report must never hold it.
#include "bench/support/order_terminals.h"
#include "bench/support/percentile.h"
#include "core/models/category.h"
#include "core/models/order.h"
#include "core/models/order_item.h"
#include "core/models/product.h"
#include "core/models/shift.h"
#include "core/models/user.h"
#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/order_status_events_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/core/services/event_bus.h"
#include "server/features/orders/order_write_service.h"
#include "server/reports/reports_service.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"
#include "tests/support/temp_dir.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The sizes depend on one another: the day of an order is found by multiplying its number by kDays
// in int, at most 49,999 × 92 = 4,599,908, and kWaiters is a multiple of 3 so that an order's
// remainder by 3 also decides which waiters it can name.
constexpr int kOrders = 50'000;
constexpr int kDays = 92;
constexpr int kProducts = 200;
constexpr int kCategories = 20;
constexpr int kWaiters = 30;
constexpr int kTerminals = 10;
constexpr auto kWritePeriod = 20ms;  // per terminal: 500 writes a second in all
constexpr auto kPhase = 2s;
// Phases alternate, alone then beside, so that the machine's own ups and downs fall on both.
constexpr int kRounds = 3;

// The remainder folds a large index onto the seeded catalogue: productId(376) is "product-176", so
// an order line names a product the seeding wrote, however high its serial.
std::string productId(int i) {
    return "product-" + std::to_string(i % kProducts);
}
std::string waiterId(int i) {
    return "waiter-" + std::to_string(i % kWaiters);
}

// Apart from the time and the session, the order follows from its serial alone, so a serial gives
// the same dishes, prices and waiter on each run. Seeding stores it as is; newTicket replaces the
// ids and the status.
Order soldOrder(int serial, const DateTime& createdAt, const std::string& sessionId) {
    const std::string id = "sold-" + std::to_string(serial);
    Order order{.id = id,
                .deviceId = "pos-1",
                .orderType = OrderType::dineIn,
                .status = OrderStatus::completed,
                .createdAt = createdAt,
                .updatedAt = createdAt,
                .tableId = "t-" + std::to_string(serial % 30),
                .guestCount = 1 + serial % 4,
                .cashierSessionId = sessionId};
    // A third of the orders name their waiter here (waiters 1, 4 up to 28). Serials divisible by 3
    // get an employee on their completed event during seeding instead, and the remaining third get
    // neither.
    if (serial % 3 == 1) order.waiterId = waiterId(serial);
    const int lines = 3 + serial % 3;
    for (int line = 0; line < lines; ++line) {
        const std::int64_t quantity = 1 + line % 2;
        const double unitPrice = 18000.0 + 1000.0 * (line + serial % 7);
        // Steps of 13 through 200 products keep the lines of one order distinct: serial 50 has
        // five lines and sells products 150, 163, 176, 189 and 2.
        order.items.push_back(OrderItem{
            .id = id + "-" + std::to_string(line),
            .productId = productId(serial * 7 + line * 13),
            .productName = "Dish " + productId(serial * 7 + line * 13),
            .unitPrice = unitPrice,
            .quantity = quantity,
            .totalPrice = unitPrice * static_cast<double>(quantity),
            .note = "No onion",
            .modifiers = {SelectedModifier{"g-extras", "Extras", "o-cheese", "Cheese", 3000.0}},
            .modifiersTotal = 3000.0,
            .createdAt = createdAt,
        });
        order.subtotal += order.items.back().totalPrice;
    }
    order.total = order.subtotal;
    return order;
}

// The quarter, written once into a file that every benchmark copies.
class Quarter {
public:
    // Built on the first call and kept until the process ends. That call comes from a Branch
    // constructed ahead of the timing loop, so the seeding is not part of a measured time.
    static const Quarter& get() {
        static const Quarter quarter;
        return quarter;
    }
    const std::string& file() const { return file_; }
    DateTime from() const { return from_; }
    // Lands on the moment the quarter was built. Tickets the write benchmark creates later
    // therefore carry times past the end of the reports' scope.
    DateTime to() const { return from_.addSeconds(std::int64_t{kDays} * 86'400); }

private:
    Quarter()
        : file_(dir_.file("quarter.db")), from_(DateTime::now().addSeconds(-kDays * 86'400LL)) {
        test::TempDatabase temp{db::appSchemaHooks()};
        const DateTime from = from_;
        // Captures a copy of the start time rather than this, so the function can be moved into
        // the transaction and run without reaching back into the half-built Quarter.
        auto seed = [from](db::Db& c) {
            for (int i = 0; i < kCategories; ++i)
                db::CategoriesDao{}.upsertAll(
                    c, {Category{.id = "cat-" + std::to_string(i), .name = "Category"}});
            for (int i = 0; i < kProducts; ++i) {
                db::ProductsDao{}.upsert(
                    c, Product{.id = productId(i),
                               .deviceId = "server",
                               .name = "Dish",
                               .categoryId = "cat-" + std::to_string(i % kCategories)});
            }
            for (int i = 0; i < kWaiters; ++i) {
                db::UsersDao{}.upsert(c,
                                      User{.id = waiterId(i), .deviceId = "server", .name = "W"});
            }
            for (int day = 0; day < kDays; ++day) {
                const DateTime start = from.addSeconds(day * 86'400LL);
                db::ShiftsDao{}.upsert(c, Shift{.id = "day-" + std::to_string(day),
                                                .shiftNumber = "S-" + std::to_string(day),
                                                .userId = "cashier",
                                                .userName = "Cashier",
                                                .startTime = start,
                                                .endTime = start.addSeconds(86'000),
                                                .status = ShiftStatus::closed,
                                                .deviceId = "pos-1",
                                                .createdAt = start,
                                                .updatedAt = start});
            }
            const db::OrdersDao orders;
            const db::OrderStatusEventsDao events;
            // The orders are evenly spaced: 92 days over 50,000 orders is 158,976,000 µs, one
            // about every 159 seconds, and the division leaves no remainder.
            const std::int64_t step = std::int64_t{kDays} * 86'400'000'000 / kOrders;
            for (int i = 0; i < kOrders; ++i) {
                const DateTime at = from.addMicros(step * i);
                // Multiplying before dividing gives the day the order falls on: order 543 gives
                // 49,956 / 50,000 = day 0 and order 544 gives 50,048 / 50,000 = day 1, which
                // matches their times of about 86,324 s and 86,483 s after the start.
                const std::string session = "day-" + std::to_string(i * kDays / kOrders);
                const Order order = soldOrder(i, at, session);
                orders.insertNew(c, order);
                std::optional<std::string> employee;
                if (i % 3 == 0) employee = "waiter-" + std::to_string(i % kWaiters);
                // Confirmed at the order's own time without an employee, then completed ten
                // minutes later with the employee chosen above, if there is one.
                for (int e = 0; e < 2; ++e) {
                    events.append(c, {.id = order.id + "-ev" + std::to_string(e),
                                      .orderId = order.id,
                                      .toStatus = e == 0 ? "confirmed" : "completed",
                                      .deviceId = "pos-1",
                                      .employeeId = e == 0 ? std::nullopt : employee,
                                      .occurredAt = at.addSeconds(e * 600),
                                      .rawJson = "{}"});
                }
            }
        };
        test::runTask(temp->transaction(std::move(seed)), 600'000);
        // Closed before the copy, so that the file is not duplicated while this database still has
        // it open.
        test::runTask(temp->close());
        QFile::copy(QString::fromStdString(temp.path()), QString::fromStdString(file_));
    }

    // Must stay ahead of file_: members are initialized in declaration order, and file_ takes its
    // path from dir_.
    test::TempDir dir_;
    std::string file_;
    DateTime from_;
};

// A copy of the quarter, opened through the application's database.
struct Branch {
    // Owns the database. The shared pointer below has an empty deleter and merely borrows it, so
    // temp has to be declared first and thereby destroyed last.
    test::TempDatabase temp{db::appSchemaHooks()};
    std::shared_ptr<db::AppDatabase> database{&temp.db(), [](db::AppDatabase*) {}};
    ReportsService reports{database};
    ReportScope scope;

    Branch() {
        const Quarter& quarter = Quarter::get();
        // Has to happen before the database is first used: QFile::copy does not replace a file
        // that already exists.
        QFile::copy(QString::fromStdString(quarter.file()), QString::fromStdString(temp.path()));
        scope.from = quarter.from().toUtc();
        scope.to = quarter.to().toUtc();
    }
};

using bench::percentile;

using Report = QCoro::Task<OrderedJson> (ReportsService::*)(ReportScope);

// The report's answer, the main thread asleep in a blocking loop meanwhile, as the server's is.
OrderedJson awaitReport(ReportsService& reports, Report report, const ReportScope& scope) {
    QEventLoop loop;
    OrderedJson answer;
    std::exception_ptr error;
    bool done = false;
    // A named lambda, because the coroutine reads its captures through the lambda object after it
    // resumes; a temporary would be gone by then.
    auto run = [&]() -> QCoro::Task<void> {
        try {
            auto working = (reports.*report)(scope);
            answer = co_await std::move(working);
        } catch (...) {
            // Kept and rethrown after the loop. If it left the coroutine here, done and quit()
            // would be skipped and the loop would go on waiting.
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    QCoro::Task<void> running = run();
    // The coroutine starts running at the call, so it may already have finished. A quit() issued
    // before exec() has no effect, and entering the loop then would wait forever.
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    return answer;
}

void timeReport(benchmark::State& state, Report report) {
    Branch branch;
    std::size_t rows = 0;
    for (auto _ : state) {
        const OrderedJson answer = awaitReport(branch.reports, report, branch.scope);
        rows = answer.size();
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_ProductsReport92Days(benchmark::State& state) {
    timeReport(state, &ReportsService::products);
}
void BM_EmployeesReport92Days(benchmark::State& state) {
    timeReport(state, &ReportsService::employees);
}
void BM_CategoriesReport92Days(benchmark::State& state) {
    timeReport(state, &ReportsService::categories);
}
// Wall-clock time, since the main thread sleeps while it waits and its CPU time would leave most
// of the report out.
BENCHMARK(BM_ProductsReport92Days)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmployeesReport92Days)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CategoriesReport92Days)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- writes beside a report ----

Order newTicket(const std::string& deviceId, long serial) {
    const DateTime now = DateTime::now();
    Order order = soldOrder(static_cast<int>(serial), now, "session-" + deviceId);
    order.id = deviceId + "-ticket-" + std::to_string(serial);
    order.status = OrderStatus::confirmed;
    // The item ids are prefixed with the new order id, which contains the device, so tickets of
    // different terminals cannot share an item id.
    for (OrderItem& item : order.items)
        item.id = order.id + item.id;
    return order;
}

// Shared by reference between the coroutines and timers of one phase. The fields are plain values
// without a lock, so whatever touches them must run on the event loop's thread. After runPhase
// returns, loop points to a destroyed object and must not be used.
struct Phase {
    std::vector<double> latenciesMs;
    double loopMaxGapMs = 0.0;
    int reports = 0;
    bool stop = false;
    int running = 0;
    QEventLoop* loop = nullptr;

    void finished() {
        if (--running == 0) loop->quit();
    }
};

// One terminal: an order every period until the phase ends, each as soon as the last one was
// answered when that took longer than the period.
QCoro::Task<void> terminal(OrderWriteService& service, std::string deviceId, long serial,
                           Phase& phase) {
    // The schedule of the next order. Answered after 5 ms, the terminal sleeps the remaining 15;
    // answered after 27 ms, it sends again at once.
    auto next = SteadyClock::now();
    while (!phase.stop) {
        Order order = newTicket(deviceId, serial++);
        // Taken after the ticket is built, so the latency covers the create call alone.
        const auto sent = SteadyClock::now();
        auto creating = service.create(std::move(order), deviceId, {});
        co_await std::move(creating);
        phase.latenciesMs.push_back(
            std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count());
        next += kWritePeriod;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - SteadyClock::now());
        if (wait > 0ms) {
            auto sleeping = QCoro::sleepFor(wait);
            co_await std::move(sleeping);
        } else {
            // Restarts the schedule from now, so lost time is dropped instead of being made up by
            // a burst of orders.
            next = SteadyClock::now();
        }
    }
    phase.finished();
}

// Reports back to back, products then employees, until the phase ends.
QCoro::Task<void> reporter(ReportsService& reports, ReportScope scope, Phase& phase) {
    // The flag is looked at between pairs, so a phase that ends during the products report still
    // waits for the employees report after it.
    while (!phase.stop) {
        auto products = reports.products(scope);
        co_await std::move(products);
        auto employees = reports.employees(scope);
        co_await std::move(employees);
        phase.reports += 2;
    }
    phase.finished();
}

Phase runPhase(Branch& branch, OrderWriteService& service, long& serial, bool withReports) {
    Phase phase;
    QEventLoop loop;
    // The event loop's own health: the longest gap between the ticks of a 1 ms timer.
    QTimer ticker;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        phase.loopMaxGapMs = std::max(phase.loopMaxGapMs, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
    });
    ticker.start(1);
    phase.loop = &loop;
    // Set, like the loop pointer, before the first coroutine starts: they run at once, and
    // finished() counts down from this total.
    phase.running = kTerminals + (withReports ? 1 : 0);
    std::vector<QCoro::Task<void>> running;
    for (int t = 0; t < kTerminals; ++t)
        running.push_back(
            terminal(service, "pos-" + std::to_string(t), serial + t * 100'000, phase));
    if (withReports) running.push_back(reporter(branch.reports, branch.scope, phase));
    // The terminals and the report in flight finish what they started, then the loop ends.
    QTimer::singleShot(kPhase, &loop, [&] { phase.stop = true; });
    // No check for an early finish is needed here: stop is set by a timer that fires inside this
    // loop, so the coroutines cannot end before it runs.
    loop.exec();
    ticker.stop();
    // Each phase takes a block of a million serials, 100,000 per terminal: terminal 3 in the
    // second phase starts at 1,300,000. At about 100 orders per terminal and phase, the ranges
    // stay apart and ticket ids do not repeat on the shared file.
    serial += 1'000'000;
    return phase;
}

void BM_OrderWritesBesideReports(benchmark::State& state) {
    Branch branch;
    EventBus bus;
    OrderWriteService service{*branch.database, &bus};
    const DateTime now = DateTime::now();
    // The device names must match those runPhase gives its terminals, and the sessions must be
    // there before the first order is created.
    test::runTask(branch.database->transaction([now](db::Db& c) {
        for (int t = 0; t < kTerminals; ++t)
            bench::seedOpenSession(c, "pos-" + std::to_string(t), now, "cashier");
    }));
    long serial = 0;
    Phase alone;
    Phase beside;
    // Joins the raw latencies of the three phases of a kind, so the percentiles are taken over all
    // their writes, about 3,000 at full pace, rather than averaged per phase. The loop gap keeps
    // the worst phase.
    auto pool = [](Phase& into, const Phase& phase) {
        into.latenciesMs.insert(into.latenciesMs.end(), phase.latenciesMs.begin(),
                                phase.latenciesMs.end());
        into.loopMaxGapMs = std::max(into.loopMaxGapMs, phase.loopMaxGapMs);
        into.reports += phase.reports;
    };
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            pool(alone, runPhase(branch, service, serial, false));
            pool(beside, runPhase(branch, service, serial, true));
        }
    }
    const double aloneP99 = percentile(alone.latenciesMs, 0.99);
    const double besideP99 = percentile(beside.latenciesMs, 0.99);
    state.counters["alone_p50_ms"] = percentile(alone.latenciesMs, 0.50);
    state.counters["alone_p99_ms"] = aloneP99;
    state.counters["beside_p50_ms"] = percentile(beside.latenciesMs, 0.50);
    state.counters["beside_p99_ms"] = besideP99;
    // The 20 % goal reads as 1.2 here: 5 ms alone and 6 ms beside reports. Zero stands for a
    // baseline without a usable p99.
    state.counters["p99_ratio"] = aloneP99 > 0 ? besideP99 / aloneP99 : 0.0;
    state.counters["alone_writes"] = static_cast<double>(alone.latenciesMs.size());
    state.counters["beside_writes"] = static_cast<double>(beside.latenciesMs.size());
    state.counters["reports_beside"] = beside.reports;
    state.counters["alone_loop_gap_ms"] = alone.loopMaxGapMs;
    state.counters["beside_loop_gap_ms"] = beside.loopMaxGapMs;
}
BENCHMARK(BM_OrderWritesBesideReports)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor
