// The cloud outbox drainer emptying a backlog, against the fake cloud serving on a thread of its
// own and answering every write after 20 ms, as a distant cloud does.
//
// BM_OutboxDrainBacklog: a real file holding 10,000 live entries (orders, each followed by its
// items edit and its payment, which depend on it, and cash movements that depend on their
// session), drained by the real drainer through the real pusher and cloud client. Reported: the
// entries per second over the whole drain, and in the same run the median round trip of a
// single push and B = 1 / that median, the rate the cloud's latency allows with one push in
// flight; `of_single_push_rate` is their ratio (target: at least 0.8).
//
// BM_OutboxDrainLanWrites: the paced run of bench/orders_http_bench.cpp (fifty terminals
// together offering half the raw commit rate of the same run) on a server whose file holds the
// same backlog, measured twice: with the drainer idle, then while it drains the backlog on the
// server's event loop and database worker. Reported: the p99 of the writes in both, and their
// ratio (target: at most 1.2).
#include "api_client/src/cloud_client.h"
#include "bench/support/order_terminals.h"
#include "bench/support/percentile.h"
#include "bench/support/raw_commit_rate.h"
#include "core/models/order.h"
#include "core/models/payment.h"
#include "core/models/shift.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/auth/in_memory_token_storage.h"
#include "server/sync/outbox_drainer.h"
#include "server/sync/outbox_pusher.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/temp_database.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using bench::percentile;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Measures how fast queued outbox entries reach a cloud that answers after a fixed delay, and what
// that draining costs terminals writing at the same time. Both benchmarks fill a temporary
// database through seedBacklog, build a pusher on benchCloudClient and wrap the drainer in a
// Drain, whose totals are updated by the drainer's stateChanged signal. Work on the event loop
// advances only while await, runTask, waitUntil or a fleet round is waiting, so the benchmarks
// poll those totals instead of blocking. Sessions must be open in the fake cloud and the backlog
// committed before the drainer starts. A drain uses up its backlog, so each benchmark runs a
// single iteration.
constexpr milliseconds kCloudLatency{20};
constexpr int kBacklogOrders = 3300;  // three entries each
constexpr int kBacklogMovements = 100;
// 3 * 3300 + 100 = 10,000. Keep this in step with seedBacklog, which enqueues a create, an items
// patch and a payment for each order.
constexpr int kBacklogEntries = 3 * kBacklogOrders + kBacklogMovements;
constexpr int kBacklogSessions = 10;
constexpr int kSinglePushes = 40;

// Wraps n around the ten sessions, so it takes both a session index and an order index: order 27
// belongs to bk-s-7. Tills wrap by the same modulus, which keeps an order's device equal to the
// device of its session.
std::string backlogSession(int n) {
    return "bk-s-" + std::to_string(n % kBacklogSessions);
}

// The backlog, in the order the branch wrote it; the cloud holds the sessions already.
void seedBacklog(db::AppDatabase& database, test::FakeCloudBranch& cloud) {
    // One timestamp serves every row and is copied into the lambda, because the lambda runs as a
    // database task and not in this function's own flow.
    const DateTime now = DateTime::now();
    for (int s = 0; s < kBacklogSessions; ++s)
        cloud.putOpenSession(backlogSession(s), "bk-till-" + std::to_string(s));
    // Everything goes into one transaction: the backlog appears complete or not at all, and
    // seeding doesn't pay for a commit per row.
    auto write = [now](db::Db& t) {
        const db::OutboxDao outbox;
        const db::OrdersDao orders;
        // The sessions are stored as already synced and get no outbox entry of their own. Entries
        // that depend on a session therefore name something the cloud already holds, put there by
        // putOpenSession under the same id.
        for (int s = 0; s < kBacklogSessions; ++s) {
            db::ShiftsDao{}.upsert(t, Shift{.id = backlogSession(s),
                                            .shiftNumber = "S-" + backlogSession(s),
                                            .userId = "u-bk",
                                            .userName = "Cashier",
                                            .startTime = now.addSeconds(-3600),
                                            .status = ShiftStatus::open,
                                            .deviceId = "bk-till-" + std::to_string(s),
                                            .createdAt = now,
                                            .updatedAt = now,
                                            .syncedAt = now});
        }
        for (int i = 0; i < kBacklogOrders; ++i) {
            const std::string id = "bk-o-" + std::to_string(i);
            const std::string session = backlogSession(i);
            // Order numbers run from 1 to 999 and then start again, so order 999 has number 1 once
            // more; the id is what stays unique.
            Order order{.id = id,
                        .orderNumber = std::to_string(i % 999 + 1),
                        .deviceId = "bk-till-" + std::to_string(i % kBacklogSessions),
                        .status = OrderStatus::confirmed,
                        .createdAt = now,
                        .updatedAt = now,
                        .cashierSessionId = session};
            for (int line = 0; line < 3; ++line) {
                order.items.push_back(OrderItem{.id = id + "-l" + std::to_string(line),
                                                .productId = "product-" + std::to_string(line),
                                                .productName = "Palov",
                                                .unitPrice = 32000.0,
                                                .quantity = 1,
                                                .totalPrice = 32000.0});
            }
            // Three lines of 32,000 each. The payment below uses the same 96,000, so changing the
            // lines means changing both amounts.
            order.subtotal = order.total = 96000.0;
            orders.insertNew(t, order);
            // The create payload is the order's JSON with an employeeId added at the top level,
            // while the patch below nests the plain order JSON under "order".
            OrderedJson created = order.toJson();
            created["employeeId"] = "u-bk";
            outbox.enqueue(
                t, db::outbox::kOrder, id, db::outbox::kCreate, created.dump(),
                {.dependencyType = std::string(db::outbox::kSessionOpen), .dependencyId = session});
            // The patch and the payment each depend on the order's create and not on one another.
            // The patch shares the order's entity id; the payment has an id of its own and points
            // back through its dependency.
            outbox.enqueue(t, db::outbox::kOrderItems, id, db::outbox::kPatch,
                           OrderedJson{{"order", order.toJson()}}.dump(),
                           {.dependencyType = std::string(db::outbox::kOrder), .dependencyId = id});
            const Payment payment{.id = "bk-p-" + std::to_string(i),
                                  .deviceId = order.deviceId,
                                  .orderId = id,
                                  .cashierSessionId = session,
                                  .amount = 96000.0,
                                  .method = PaymentType::cash,
                                  .createdAt = now};
            db::PaymentsDao{}.upsert(t, payment);
            outbox.enqueue(t, db::outbox::kPayment, payment.id, db::outbox::kCreate,
                           payment.toJson().dump(),
                           {.dependencyType = std::string(db::outbox::kOrder), .dependencyId = id});
            // Spreads the movements evenly: 3300 / 100 = 33, so orders 0, 33, 66 up to 3267 each
            // add one, which makes 100. The second condition matters when the division leaves a
            // remainder: with 3,350 orders the step is still 33, and order 3300 would otherwise
            // add a 101st movement and break kBacklogEntries.
            if (i % (kBacklogOrders / kBacklogMovements) == 0 &&
                i / (kBacklogOrders / kBacklogMovements) < kBacklogMovements) {
                const std::string movement = "bk-m-" + std::to_string(i);
                const OrderedJson cash{
                    {"id", movement},           {"cashierSessionId", session},
                    {"movementTypeId", "mt-1"}, {"operation", "WITHDRAWAL"},
                    {"amount", 5000.0},         {"occurredAt", now.toUtc().toIsoString()}};
                outbox.enqueue(t, db::outbox::kCashMovement, movement, db::outbox::kCreate,
                               cash.dump(),
                               {.dependencyType = std::string(db::outbox::kSessionOpen),
                                .dependencyId = session});
            }
        }
    };
    // Waits up to ten minutes, since this single task writes every order, payment and outbox
    // entry.
    test::runTask(database.transaction(write), 600000);
}

// The access token is set in advance, and the callback that returns a bool task answers false at
// once, so the client works with this one token throughout.
std::shared_ptr<CloudClient> benchCloudClient(const std::string& baseUrl) {
    auto tokens = std::make_shared<InMemoryTokenStorage>();
    tokens->setAccessToken("bench-token");
    CloudClientSettings s;
    s.http.baseUrl = baseUrl;
    return std::make_shared<CloudClient>(
        std::move(s), std::move(tokens), []() -> QCoro::Task<bool> { co_return false; },
        [] { return std::string("branch-bench"); });
}

// Runs the task to its end, waiting in the loop's poll as the program does.
template <typename T> T await(QCoro::Task<T> task, int timeoutMs) {
    // An optional lets the wait tell "not finished" from any result and spares T a default
    // constructor. T can't be void.
    std::optional<T> value;
    // The closure needs a name: the coroutine reaches value and task through it after suspending,
    // and a temporary closure would be gone by then.
    auto run = [&]() -> QCoro::Task<void> { value.emplace(co_await std::move(task)); };
    auto running = run();
    test::waitUntil([&] { return value.has_value(); }, timeoutMs);
    if (!value) throw std::runtime_error("timed out");
    return std::move(*value);
}

// Round trips of single pushes, one after the other, of writes the cloud has not seen.
QCoro::Task<std::vector<double>> singlePushes(OutboxPusher& pusher, int n) {
    // The entries are built in memory and never stored in the outbox, so the drainer doesn't see
    // them and they don't count towards the backlog. They name no dependency either.
    std::vector<double> millis;
    for (int i = 0; i < n; ++i) {
        const std::string id = "single-" + std::to_string(i);
        db::OutboxEntryRow entry{.id = 1000000 + i,
                                 .entityType = "customer",
                                 .entityId = id,
                                 .operation = "create",
                                 .payload = OrderedJson{{"id", id},
                                                        {"name", "Guest"},
                                                        {"createdAt", "2024-05-01T12:00:00Z"},
                                                        {"updatedAt", "2024-05-01T12:00:00Z"}}
                                                .dump(),
                                 .idempotencyKey = "single-key-" + std::to_string(i),
                                 .createdAt = DateTime::now()};
        // The clock starts before push is called because a QCoro task begins running at the call,
        // not at the co_await. Starting it later would leave out the work of preparing and sending
        // the request.
        const auto sent = SteadyClock::now();
        QCoro::Task<PushResult> pushing = pusher.push(entry);
        const PushResult result = co_await std::move(pushing);
        // A refused push ends the measurement, because a quick error among the round trips would
        // lower the median and distort the rate derived from it.
        if (!result.ok)
            throw std::runtime_error("single push failed: " + result.detail.value_or(""));
        millis.push_back(
            std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count());
    }
    co_return millis;
}

// Running totals of one drainer. The pushed and notPushed counts grow with each reported state,
// while pending holds the latest value.
struct Drain {
    std::shared_ptr<OutboxDrainer> drainer;
    std::int64_t pushed = 0;
    std::int64_t notPushed = 0;  // failed, dead-lettered, put off: all should stay 0
    // Starts at -1 so that a wait for zero can't succeed before the drainer has reported its first
    // state.
    std::int64_t pending = -1;
};

std::unique_ptr<Drain> makeDrain(db::AppDatabase& database, std::shared_ptr<OutboxPusher> pusher) {
    auto drain = std::make_unique<Drain>();
    // The database belongs to the caller, so the shared pointer gets a deleter that does nothing.
    // The database must outlive the drainer; both benchmarks ensure this by declaring it before
    // the Drain.
    drain->drainer = std::make_shared<OutboxDrainer>(OutboxDrainerDeps{
        .database = std::shared_ptr<db::AppDatabase>(&database, [](db::AppDatabase*) {}),
        .pusher = std::move(pusher)});
    // The signal handler keeps this raw pointer. It stays valid when the function returns because
    // the Drain lives on the heap and only its unique_ptr moves.
    Drain* d = drain.get();
    QObject::connect(d->drainer.get(), &OutboxDrainer::stateChanged, d->drainer.get(),
                     [d](const OutboxDrainerState& s) {
                         d->pushed += s.pushed;
                         d->notPushed += s.failed + s.deadLettered + s.skipped + s.dropped +
                                         s.resolved + s.unreachableDeferred;
                         d->pending = s.pending;
                     });
    return drain;
}

void BM_OutboxDrainBacklog(benchmark::State& state) {
    test::TempDatabase temp{db::appSchemaHooks()};
    test::FakeCloud cloud(test::FakeCloudOptions{.ownThread = true});
    test::FakeCloudBranch branch(cloud);
    cloud.setMode(test::FakeMode::answering(kCloudLatency));
    seedBacklog(temp.db(), branch);
    auto pusher = std::make_shared<CloudOutboxPusher>(benchCloudClient(cloud.baseUrl()),
                                                      OutboxPushContextSource{});
    // The connection is open before anything is timed.
    await(singlePushes(*pusher, 2), 10000);
    // Measured before the drainer starts, so no other push competes for the connection or the
    // event loop.
    const std::vector<double> single = await(singlePushes(*pusher, kSinglePushes), 60000);
    const double singleMs = percentile(single, 0.5);

    std::unique_ptr<Drain> drain = makeDrain(temp.db(), pusher);
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        drain->drainer->start();
        drain->drainer->kick();
        // Ends on the reported pending count, not on a number of pushes, so entries that leave the
        // queue in another way can't keep it waiting. The limit is 30 minutes.
        test::waitUntil([&] { return drain->pending == 0; }, 1800000);
        seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    // Stopping comes after the time is taken and doesn't count towards the drain.
    test::runTask(drain->drainer->stop());
    // Only pushed entries count, so dropped or dead-lettered ones don't raise the rate. For
    // example, 10,000 pushed in 200 s give 50 per second; a median single push of 25 ms gives B =
    // 40, and the ratio is 1.25.
    const double rate = static_cast<double>(drain->pushed) / seconds;
    const double singleRate = 1000.0 / singleMs;
    state.counters["entries"] = static_cast<double>(drain->pushed);
    state.counters["not_pushed"] = static_cast<double>(drain->notPushed);
    state.counters["left"] = static_cast<double>(drain->pending);
    state.counters["entries_per_s"] = rate;
    state.counters["single_push_ms"] = singleMs;
    state.counters["single_push_rate_B"] = singleRate;
    state.counters["of_single_push_rate"] = rate / singleRate;
}
// Manual time makes the library report the seconds set in the loop. A second iteration would find
// pending already at zero and time nothing.
BENCHMARK(BM_OutboxDrainBacklog)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OutboxDrainLanWrites(benchmark::State& state) {
    using namespace bench;
    const std::string rowJson = Json{{"items", ticketLines("raw", 0)}}.dump();
    // Taken before the server and the fake cloud exist, so neither disturbs the raw commit rate
    // that sets the pace.
    const double rawRate = rawTransactionsPerSecond(1.0, rowJson);
    // The time between two writes of one terminal. At a raw rate of 2,000 commits per second the
    // fleet should offer 1,000, so each of 50 terminals writes every 50 ms: 50 * 1e9 / 1000 =
    // 50,000,000 ns.
    const std::chrono::nanoseconds period(
        static_cast<std::int64_t>(1e9 * kTerminals / (0.5 * rawRate)));
    LoadServer branch;
    test::FakeCloud cloud(test::FakeCloudOptions{.ownThread = true});
    test::FakeCloudBranch cloudBranch(cloud);
    cloud.setMode(test::FakeMode::answering(kCloudLatency));
    // Opens the terminals' own sessions in the cloud, beside the ten that seedBacklog adds for the
    // backlog.
    for (int t = 0; t < kTerminals; ++t)
        cloudBranch.putOpenSession("session-" + deviceName(t), deviceName(t));
    seedBacklog(branch.temp.db(), cloudBranch);
    auto pusher = std::make_shared<CloudOutboxPusher>(benchCloudClient(cloud.baseUrl()),
                                                      OutboxPushContextSource{});
    std::unique_ptr<Drain> drain = makeDrain(branch.temp.db(), pusher);

    TerminalFleet fleet(static_cast<std::uint16_t>(branch.server->port()));
    std::vector<TerminalRun> runs;
    // A period of zero means back to back. Nothing is read from this round's results.
    fleet.round(std::chrono::nanoseconds(0), kWarmUpCycles, runs);
    // Merges the latencies of all steps and terminals into one list for the percentiles. Failures
    // are added to the caller's count, so one variable covers both measured rounds.
    const auto writesOf = [](const std::vector<TerminalRun>& done, int& failures) {
        std::vector<double> all;
        for (const TerminalRun& run : done) {
            failures += run.failures;
            for (int s = 0; s < kSteps; ++s)
                all.insert(all.end(), run.latenciesMs[s].begin(), run.latenciesMs[s].end());
        }
        return all;
    };
    int failures = 0;
    std::vector<double> idle;
    std::vector<double> draining;
    std::int64_t drainedDuring = 0;
    for (auto _ : state) {
        // The idle round has to come first: once started, the drainer changes the backlog, and the
        // two rounds would no longer differ only by its activity.
        double took = fleet.round(period, kCyclesPerTerminal, runs);
        idle = writesOf(runs, failures);
        drain->drainer->start();
        drain->drainer->kick();
        // Waits for the first reported push, so the second round starts against a drainer at work
        // and not one still starting up. This wait isn't part of took.
        test::waitUntil([&] { return drain->pushed > 0; }, 60000);
        took += fleet.round(period, kCyclesPerTerminal, runs);
        draining = writesOf(runs, failures);
        // Read as soon as the round ends, before stopping can add more. It includes the pushes
        // reported before the round began.
        drainedDuring = drain->pushed;
        state.SetIterationTime(took);
    }
    test::runTask(drain->drainer->stop());
    // Lets a running pass finish before the locals are destroyed, since it still uses the database
    // that branch owns.
    test::waitUntil([&] { return !drain->drainer->inFlight(); }, 60000);
    const double idleP99 = percentile(idle, 0.99);
    const double drainingP99 = percentile(draining, 0.99);
    state.counters["offered_per_s"] = 0.5 * rawRate;
    state.counters["idle_p50_ms"] = percentile(idle, 0.50);
    state.counters["idle_p99_ms"] = idleP99;
    state.counters["draining_p50_ms"] = percentile(draining, 0.50);
    state.counters["draining_p99_ms"] = drainingP99;
    // Above 1 means that draining slowed the slowest writes: 6 ms against 5 ms idle gives 1.2.
    state.counters["p99_ratio"] = drainingP99 / idleP99;
    state.counters["pushed_while_writing"] = static_cast<double>(drainedDuring);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_OutboxDrainLanWrites)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor
