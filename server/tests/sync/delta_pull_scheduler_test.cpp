/*
 * Drives the periodic pull from the cloud tick by tick against a fake cloud, together with the
 * operator's manual pull. A tick can be turned away by a pause, a pull already under way, a
 * missing session or a failed probe; otherwise it pulls through the rig's service and announces on
 * the bus what changed. The scheduler and the controller share one in-flight guard, which keeps
 * their pulls apart. The tests read the outcome of a tick, the scheduler's state, the log, the bus
 * events and the requests that reached the fake cloud. Time does not pass by itself: tests fire
 * the timer, call tick directly or set the clock.
 */
#include "server/core/async_latch.h"
#include "server/sync/bootstrap_pull_controller.h"
#include "server/sync/delta_pull_scheduler.h"
#include "server/tests/sync/pull_rig.h"
#include "tests/support/fake_timers.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

using SchedulerFault = FakeCloudBranch::PullFault;

// The rig's pull service behind a scheduler with fake timers and the real probe of the cloud.
struct SchedulerRig : PullRig {
    // Fired by hand, one timer at a time; the tests that call tick() do not need them.
    FakeTimers timers;
    // Handed to both the scheduler and the controller. With one guard each, they could pull at the
    // same time.
    std::shared_ptr<PullInFlight> inFlight = std::make_shared<PullInFlight>();
    std::shared_ptr<AsyncLatch> gate;  // when set, each pull waits for it first
    std::shared_ptr<DeltaPullScheduler> scheduler;
    // Filled by stateChanged alone, so a change the scheduler makes without the signal is seen
    // through state() but not here.
    std::vector<DeltaPullState> states;
    // Read when the scheduler asks, so a test can sign in or out between two ticks.
    bool sessionHeld = true;

    // The probe waits in real time, so a test with a silent cloud passes a shorter limit.
    explicit SchedulerRig(
        std::chrono::milliseconds probeTimeout = std::chrono::milliseconds(4000)) {
        DeltaPullSchedulerDeps deps;
        deps.pull = [this]() { return gatedPull(); };
        deps.probe = [this, probeTimeout]() { return probe(probeTimeout); };
        deps.sessionHeld = [this]() -> QCoro::Task<bool> { co_return sessionHeld; };
        // Bus events hang on this hook of the scheduler; the controller below is given none.
        deps.onApplied = [this](const BootstrapPullResult& r) { emitDeltaPullEvents(*bus, r); };
        deps.inFlight = inFlight;
        deps.timers = &timers;
        deps.clock = &clock;
        scheduler = std::make_shared<DeltaPullScheduler>(std::move(deps));
        QObject::connect(scheduler.get(), &DeltaPullScheduler::stateChanged, scheduler.get(),
                         [this](const DeltaPullState& s) { states.push_back(s); });
    }

    // Stands in for the service's pull and can hold it open, so a test decides how long a tick is
    // under way.
    QCoro::Task<BootstrapPullResult> gatedPull() {
        // A local copy keeps the latch alive while this coroutine waits on it, even if the test
        // resets or replaces the member meanwhile.
        std::shared_ptr<AsyncLatch> held = gate;
        if (held) {
            QCoro::Task<void> opening = held->wait();
            co_await std::move(opening);
        }
        QCoro::Task<BootstrapPullResult> pulling = service->pullAll(false);
        BootstrapPullResult pulled = co_await std::move(pulling);
        co_return pulled;
    }
    QCoro::Task<bool> probe(std::chrono::milliseconds timeout) {
        try {
            CloudRequestOptions options;
            options.receiveTimeout = timeout;
            // One request per probe: retries would stretch a tick beyond the timeout and use up
            // scripted answers.
            options.flags.noRetry = true;
            QCoro::Task<CloudResponse> call = client->http().get("/api/v1/pos/me", options);
            const CloudResponse response = co_await std::move(call);
            // Asks whether the cloud is there, not whether it agrees: a 401 counts as reachable, a
            // 503 does not.
            co_return response.status > 0 && response.status < 500;
        } catch (...) {
            // A timeout or a broken connection arrives as an exception and must become a plain no,
            // or the tick would end as an error rather than as unreachable.
            co_return false;
        }
    }

    // Builds a new controller at each call, over the rig's own service and guard. Branch and
    // service are looked up when a run asks for them, so a controller made before a rebuild of the
    // rig works with the new branch.
    std::shared_ptr<BootstrapPullController> controller() {
        BootstrapPullControllerDeps deps;
        deps.selectedBranch = [this]() -> QCoro::Task<std::optional<std::string>> {
            co_return std::optional<std::string>(*branchId);
        };
        deps.service = [this]() -> QCoro::Task<std::shared_ptr<BootstrapPullService>> {
            co_return std::shared_ptr<BootstrapPullService>(service);  // a copy: the rig keeps it
        };
        deps.inFlight = inFlight;
        return std::make_shared<BootstrapPullController>(std::move(deps));
    }

    // Runs one tick to its end without the timer, with a generous bound for a full pull.
    DeltaPullTickOutcome tick() { return runTask(scheduler->tick(), 60'000); }
};

TEST(DeltaPullScheduler, StartsIdleAndTicksOneIntervalAfterTheStart) {
    SchedulerRig rig;
    const DeltaPullState s = rig.scheduler->state();
    EXPECT_FALSE(s.lastAttemptAt || s.lastSuccessAt || s.running || s.paused);
    LogCapture log("delta_pull");
    rig.scheduler->start();
    // A second start must change nothing: one timer and one log line are expected below.
    rig.scheduler->start();
    ASSERT_EQ(rig.timers.live().size(), 1u);
    EXPECT_EQ(rig.timers.live()[0]->delay, std::chrono::milliseconds(10'000));
    EXPECT_EQ(log.messages(LogLevel::Info, "delta pull started (interval=10s)").size(), 1u);
    // Starting does not pull at once; the first requests belong to the first tick, 10 s later.
    EXPECT_TRUE(rig.cloud.requests().empty());
    rig.scheduler->stop();
    EXPECT_TRUE(rig.timers.live().empty());
}

TEST(DeltaPullScheduler, TicksDuringARunningPullSkipAsInFlight) {
    SchedulerRig rig;
    rig.gate = std::make_shared<AsyncLatch>();
    rig.scheduler->start();
    // The same timer is fired three times, as a repeating one would fire at 10, 20 and 30 s.
    const auto timer = rig.timers.live().at(0);
    FakeTimers::fire(timer);  // 10 s: the long pull begins
    // The pull now waits at the gate, so running stays true until the test opens it.
    ASSERT_TRUE(waitUntil([&] { return rig.scheduler->state().running; }));
    FakeTimers::fire(timer);  // 20 s
    FakeTimers::fire(timer);  // 30 s: both inside the pull
    // Two entries for three ticks: they belong to the two skips. The start of the pull set running
    // without a signal, or there would be a third.
    ASSERT_EQ(rig.states.size(), 2u);
    for (const DeltaPullState& s : rig.states) {
        EXPECT_EQ(s.skipReason, std::optional<std::string>("in-flight"));
        EXPECT_TRUE(s.running);
    }
    rig.gate->open();
    ASSERT_TRUE(waitUntil([&] { return !rig.scheduler->state().running; }, 60'000));
    // Later pulls must not meet the gate, so the next tick runs straight through.
    rig.gate.reset();
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::success);
    // A successful tick clears the reason the skipped ones left behind.
    EXPECT_FALSE(rig.scheduler->state().skipReason);
    EXPECT_TRUE(rig.scheduler->state().lastSuccessAt);
}

TEST(DeltaPullScheduler, TheProbeDecidesWhetherThePullRuns) {
    struct Case {
        const char* name;
        std::function<void(FakeCloud&)> arrange;
        DeltaPullTickOutcome outcome;
    };
    const std::vector<Case> cases{
        {"401 answers",
         [](FakeCloud& c) { c.script("GET", "/api/v1/pos/me", {FakeAnswer::json(401)}); },
         DeltaPullTickOutcome::success},
        {"503", [](FakeCloud& c) { c.script("GET", "/api/v1/pos/me", {FakeAnswer::json(503)}); },
         DeltaPullTickOutcome::unreachable},
        {"silent", [](FakeCloud& c) { c.script("GET", "/api/v1/pos/me", {FakeAnswer::hang()}); },
         DeltaPullTickOutcome::unreachable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so no state or request carries over; 300 ms lets the silent
        // case end soon.
        SchedulerRig rig(std::chrono::milliseconds(300));
        c.arrange(rig.cloud);
        EXPECT_EQ(rig.tick(), c.outcome);
        const DeltaPullState s = rig.scheduler->state();
        EXPECT_FALSE(s.running);
        EXPECT_TRUE(s.lastAttemptAt);
        // The categories request stands for the whole pull: it is absent when the probe failed.
        const bool pulled = !rig.cloud.requestsTo("GET", "/api/v1/pos/menu/categories").empty();
        EXPECT_EQ(pulled, c.outcome == DeltaPullTickOutcome::success);
        // An attempt is recorded in all three cases, a success only where the pull ran.
        EXPECT_EQ(s.lastSuccessAt.has_value(), pulled);
        if (!pulled) {
            EXPECT_EQ(s.skipReason, std::optional<std::string>("cloud unreachable"));
        }
    }
}

TEST(DeltaPullScheduler, APausedSchedulerAsksNothing) {
    SchedulerRig rig;
    // The tick below is called directly, so the pause must be checked inside the tick and not just
    // by stopping the timer.
    rig.scheduler->setPaused(true);
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::skipped);
    EXPECT_EQ(rig.scheduler->state().skipReason, std::optional<std::string>("paused"));
    EXPECT_TRUE(rig.scheduler->state().paused);
    // Not even the probe was sent.
    EXPECT_TRUE(rig.cloud.requests().empty());
}

TEST(DeltaPullScheduler, ARefusedStepIsSevereAndStillAnnounced) {
    SchedulerRig rig;
    // The fault is set on the ingredients data but reported as the recipes step, which needs it.
    rig.branch.setPullFault("ingredients", SchedulerFault{.status = 403});
    LogCapture log("delta_pull");
    // One refused step does not undo the others: the outcome is partial, not error.
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::partial);
    EXPECT_EQ(log.messages(LogLevel::Severe, "delta pull RAD ETILDI: [recipes] — ").size(), 1u);
    const auto catalog = rig.eventsOf("catalog.updated");
    ASSERT_EQ(catalog.size(), 1u);
    // The event names the failed step, so a receiver can tell that the catalog is incomplete.
    EXPECT_EQ(catalog[0].payload->at("errors"), OrderedJson::array({"recipes"}));
}

// A refusal that lasts is told when it begins, not at every tick: six ticks a minute would push
// everything else out of the window's log.
TEST(DeltaPullScheduler, ALastingRefusalIsToldOnceAndAgainWhenItChanges) {
    SchedulerRig rig;
    rig.branch.setPullFault("ingredients", SchedulerFault{.status = 403});
    // Two captures because the scheduler and the pull steps log under different names, and both
    // must stay quiet on repeats.
    LogCapture scheduler("delta_pull");
    LogCapture steps("bootstrap_pull");
    for (int i = 0; i < 3; ++i) {
        rig.clock.set(rig.clock.now().addSeconds(301));  // the recipes are asked every time
        EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::partial);
    }
    // Three partial ticks, one line from each logger.
    EXPECT_EQ(scheduler.messages(LogLevel::Severe).size(), 1u);
    EXPECT_EQ(steps.messages(LogLevel::Severe).size(), 1u);

    // Another step begins to fail: that is told, once.
    rig.branch.setPullFault("settings", SchedulerFault{.status = 500});
    for (int i = 0; i < 2; ++i) {
        rig.clock.set(rig.clock.now().addSeconds(301));
        EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::partial);
    }
    // The set of failed steps grew from recipes to recipes and settings, which counts as news. It
    // is told as a warning, so the severe count stays at one until the refusal returns.
    const auto partial = scheduler.messages(LogLevel::Warning, "delta pull partial: ");
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_TRUE(partial[0].ends_with("errors=[recipes, settings]")) << partial[0];
    EXPECT_EQ(steps.messages(LogLevel::Warning, "settings fetch failed: ").size(), 1u);

    // The refusal ends and comes back: it is told again.
    rig.branch.setPullFault("ingredients", SchedulerFault{});
    rig.clock.set(rig.clock.now().addSeconds(301));
    rig.tick();
    rig.branch.setPullFault("ingredients", SchedulerFault{.status = 403});
    rig.clock.set(rig.clock.now().addSeconds(301));
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::partial);
    // The second severe line shows that the recovery in between was remembered; otherwise the
    // returning 403 would pass for the old one.
    EXPECT_EQ(scheduler.messages(LogLevel::Severe).size(), 2u);
    EXPECT_EQ(steps.messages(LogLevel::Severe, "recipes pull RAD ETILDI (403 ").size(), 2u);
}

// While no cloud session is held nothing is asked: each call would be refused for want of a
// token and the refusals logged as a missing right.
TEST(DeltaPullScheduler, NotSignedInAsksNothingAndSaysSoOnce) {
    SchedulerRig rig;
    rig.sessionHeld = false;
    LogCapture scheduler("delta_pull");
    LogCapture steps("bootstrap_pull");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::skipped);
    // The session is checked before the probe, so the cloud hears nothing from three ticks.
    EXPECT_TRUE(rig.cloud.requests().empty());
    EXPECT_EQ(rig.scheduler->state().skipReason, std::optional<std::string>("not signed in"));
    EXPECT_FALSE(rig.scheduler->state().running);
    const auto told = scheduler.messages(LogLevel::Info, "delta pull waits: not signed in");
    EXPECT_EQ(told.size(), 1u);
    EXPECT_TRUE(scheduler.messages(LogLevel::Severe).empty());
    EXPECT_TRUE(steps.messages(LogLevel::Severe).empty());
    // A skipped tick has no result, so there is nothing to announce.
    EXPECT_TRUE(rig.eventsOf("catalog.updated").empty());

    // The same scheduler picks the session up at its next tick, without a restart.
    rig.sessionHeld = true;
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::success);
    EXPECT_FALSE(rig.scheduler->state().skipReason);
    EXPECT_EQ(scheduler.messages(LogLevel::Info, "delta pull resumes").size(), 1u);
}

// A quiet branch: a pull that changed nothing writes nothing the window's log keeps.
TEST(DeltaPullScheduler, AnUnchangedPullLogsNothingTheWindowKeeps) {
    SchedulerRig rig;
    // The first pull fills the local data and has much to report, so the captures are opened after
    // it.
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::success);
    LogCapture scheduler("delta_pull");
    LogCapture steps("bootstrap_pull");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::success);
    for (LogCapture* log : {&scheduler, &steps}) {
        // Just these three levels are checked; records below Info are not ruled out.
        for (LogLevel level : {LogLevel::Info, LogLevel::Warning, LogLevel::Severe})
            EXPECT_TRUE(log->messages(level).empty());
    }
    OrderedJson products = rig.branch.pullData("products");
    // One changed price is enough to break the silence, and then the scheduler speaks while the
    // steps stay quiet.
    products[0]["basePrice"] = 99000;
    rig.branch.setPullData("products", products);
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::success);
    EXPECT_EQ(scheduler.messages(LogLevel::Info, "delta pull ok: ").size(), 1u);
    EXPECT_TRUE(steps.messages(LogLevel::Info).empty());
}

TEST(DeltaPullScheduler, AFailingPullIsAnErrorInTheState) {
    SchedulerRig rig;
    // Rebuilds the rig without a branch, so the probe still succeeds and the pull itself fails.
    rig.build(std::nullopt);
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::error);
    // The exception does not escape the tick; its text ends up in the state.
    EXPECT_EQ(rig.scheduler->state().lastError,
              std::optional<std::string>(BootstrapPullService::kNoBranchMessage));
}

TEST(DeltaPullScheduler, EventsFollowWhatThePullChanged) {
    SchedulerRig rig;
    // The local data starts empty, so the first pull changes the menu, the floor plan and the
    // staff, and all three are announced.
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::success);
    EXPECT_EQ(rig.eventsOf("catalog.updated").size(), 1u);
    const auto places = rig.eventsOf("places.updated");
    ASSERT_EQ(places.size(), 1u);
    // The payload holds totals, not the number of changed rows: after a single table is edited
    // below, it still reads 2 and 4.
    EXPECT_EQ(*places[0].payload, (OrderedJson{{"rooms", 2}, {"tables", 4}}));
    ASSERT_EQ(rig.eventsOf("staff.updated").size(), 1u);
    EXPECT_EQ(*rig.eventsOf("staff.updated")[0].payload, (OrderedJson{{"employees", 2}}));

    // Nothing changed at the cloud: the terminals need not reload the menu, the floor plan or
    // the staff.
    rig.events.clear();
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::success);
    for (const char* type : {"catalog.updated", "places.updated", "staff.updated", "stock.updated"})
        EXPECT_TRUE(rig.eventsOf(type).empty()) << type;

    // One table changed: the floor plan is announced, the staff is not.
    OrderedJson tables = rig.branch.pullData("tables");
    tables[1]["number"] = 42;
    rig.branch.setPullData("tables", tables);
    rig.events.clear();
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::success);
    ASSERT_EQ(rig.eventsOf("places.updated").size(), 1u);
    EXPECT_EQ(*rig.eventsOf("places.updated")[0].payload,
              (OrderedJson{{"rooms", 2}, {"tables", 4}}));
    EXPECT_TRUE(rig.eventsOf("staff.updated").empty());

    // One employee changed: the staff is announced, the floor plan is not.
    OrderedJson employees = rig.branch.pullData("employees");
    employees[0]["lastName"] = "Toshmatov";
    rig.branch.setPullData("employees", employees);
    rig.events.clear();
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::success);
    EXPECT_EQ(rig.eventsOf("staff.updated").size(), 1u);
    EXPECT_TRUE(rig.eventsOf("places.updated").empty());

    // The cloud's stock of a tracked product moved; the floor plan came back empty.
    OrderedJson products = rig.branch.pullData("products");
    products[0]["stock"] = 70;  // a rise: a fall changes nothing locally
    rig.branch.setPullData("products", products);
    // Empty lists for rooms and tables must not be announced as a new floor plan, which is why
    // places.updated is expected to be absent.
    rig.branch.setPullData("rooms", OrderedJson::array());
    rig.branch.setPullData("tables", OrderedJson::array());
    rig.events.clear();
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::success);
    // The stock is a field of the product, so the catalog is announced as well as the stock.
    EXPECT_EQ(rig.eventsOf("catalog.updated").size(), 1u);
    EXPECT_TRUE(rig.eventsOf("places.updated").empty());
    const auto stock = rig.eventsOf("stock.updated");
    ASSERT_EQ(stock.size(), 1u);
    // Names the one product whose stock moved, not the whole list.
    EXPECT_EQ(stock[0].payload->at("productIds"), OrderedJson::array({"p-0"}));

    // The operator's pull announces none of them.
    rig.events.clear();
    auto controller = rig.controller();
    runTask(controller->run(), 60'000);
    EXPECT_EQ(controller->state().kind, BootstrapPullControllerState::Kind::data);
    for (const char* type : {"catalog.updated", "places.updated", "staff.updated", "stock.updated"})
        EXPECT_TRUE(rig.eventsOf(type).empty()) << type;
}

TEST(BootstrapPullController, WithoutABranchItFailsAndAsksNothing) {
    SchedulerRig rig;
    // No branch is selected, so the run must end in an error before anything is sent.
    rig.build(std::nullopt);
    auto controller = rig.controller();
    std::vector<BootstrapPullControllerState::Kind> kinds;
    // Records the kinds in order, since state() shows just the last one.
    QObject::connect(controller.get(), &BootstrapPullController::stateChanged, controller.get(),
                     [&kinds](const BootstrapPullControllerState& s) { kinds.push_back(s.kind); });
    runTask(controller->run());
    EXPECT_EQ(controller->state().kind, BootstrapPullControllerState::Kind::error);
    EXPECT_EQ(controller->state().error, BootstrapPullController::kNoBranchMessage);
    EXPECT_TRUE(rig.cloud.requests().empty());

    // The controller made earlier is kept: it reads the branch again at each run, and the earlier
    // failure must not stick.
    rig.build("branch-1");
    // Drops what the failed run recorded, so the list below describes the second run alone.
    kinds.clear();
    runTask(controller->run(), 60'000);
    EXPECT_EQ(kinds, (std::vector<BootstrapPullControllerState::Kind>{
                         BootstrapPullControllerState::Kind::loading,
                         BootstrapPullControllerState::Kind::data}));
    ASSERT_TRUE(controller->state().result);
    EXPECT_TRUE(controller->state().result->errors.empty());
}

// The product page requests in arrival order, as page numbers.
std::vector<int> productPages(FakeCloud& cloud) {
    std::vector<int> pages;
    for (const FakeRequest& r : cloud.requestsTo("GET", "/api/v1/pos/menu/products")) {
        const auto at = r.query.find("page=");
        // The 5 skips the length of "page="; stoi then stops at the first character that is no
        // digit, so "page=2&x=1" gives 2. A request without a page is kept as -1 so that it shows
        // in the comparison.
        pages.push_back(at == std::string::npos ? -1 : std::stoi(r.query.substr(at + 5)));
    }
    return pages;
}

TEST(DeltaPullScheduler, TheTickAndTheOperatorsPullNeverInterleave) {
    SchedulerRig rig;
    // 250 products take three pages, 0 to 2; with a single page an overlap could not be told from
    // two pulls in a row.
    rig.branch.resetPullFixture(FakeCloudBranch::PullSizes{.products = 250});
    auto controller = rig.controller();

    // A manual pull under way: the tick skips.
    rig.branch.setPullFault("categories", SchedulerFault{.delay = std::chrono::milliseconds(300)});
    // Started but not awaited: the delay on the categories keeps it under way while the tick is
    // tried.
    QCoro::Task<void> manual = controller->run();
    ASSERT_TRUE(waitUntil([&] { return rig.inFlight->held(); }));
    // The two sides treat a busy guard differently: the tick gives up, as another one follows
    // soon, while the operator's pull further down waits its turn.
    EXPECT_EQ(rig.tick(), DeltaPullTickOutcome::skipped);
    EXPECT_EQ(rig.scheduler->state().skipReason, std::optional<std::string>("in-flight"));
    // Finished before the second half, so the guard is free again.
    runTask(std::move(manual), 60'000);
    rig.branch.setPullFault("categories", SchedulerFault{});

    // A tick under way: the manual pull waits for it, then runs.
    rig.gate = std::make_shared<AsyncLatch>();
    QCoro::Task<DeltaPullTickOutcome> ticking = rig.scheduler->tick();
    ASSERT_TRUE(waitUntil([&] { return rig.scheduler->state().running; }));
    QCoro::Task<void> waiting = controller->run();
    // Gives the manual pull time to go ahead wrongly; it has to stay at loading while the tick
    // holds the guard.
    spinFor(50);
    EXPECT_EQ(controller->state().kind, BootstrapPullControllerState::Kind::loading);
    // Releases the tick, which finishes its pull and frees the guard for the waiting run.
    rig.gate->open();
    EXPECT_EQ(runTask(std::move(ticking), 60'000), DeltaPullTickOutcome::success);
    runTask(std::move(waiting), 60'000);
    EXPECT_EQ(controller->state().kind, BootstrapPullControllerState::Kind::data);
    // Three complete pulls one after another: the first manual one, the tick and the second manual
    // one. Overlapping pulls would mix their pages, for example 0, 0, 1, 1, and the skipped tick
    // would have added a fourth run.
    EXPECT_EQ(productPages(rig.cloud), (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
}

}  // namespace
}  // namespace kelmor::test
