// The warm-up's step runner and the branch re-warm: failures isolated and reported under the
// step's name, started steps not awaited, and the re-warm following the real configuration
// controller over a real database.
#include "server/bootstrap/warm_up.h"

#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/async_latch.h"
#include "server/core/config/server_config_keys.h"
#include "tests/support/event_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kelmor;
using test::runTask;

namespace {

// Makes a step that notes its name in the trace and then, if a failure text is given, throws it.
// The name and the text are copied into the step, but the trace is held by reference and must
// outlive the run. The name is noted before the throw, so a failed step also shows in the trace.
WarmUpStep recording(std::vector<std::string>& trace, std::string name,
                     std::optional<std::string> failure = std::nullopt) {
    return WarmUpStep{name, [&trace, name, failure]() -> QCoro::Task<void> {
                          trace.push_back(name);
                          if (failure) throw std::runtime_error(*failure);
                          co_return;
                      }};
}

}  // namespace

TEST(WarmUp, AFailingAwaitedStepIsReportedAndTheNextStepsStillRun) {
    test::LogCapture main("main");
    std::vector<std::string> trace;
    auto gate = std::make_shared<AsyncLatch>();
    bool slowFinished = false;
    // After the wait the body still uses its captures, which live in the lambda object and not in
    // the coroutine's frame. Whoever runs a started step must therefore keep its function alive
    // until the step ends, even when the run itself is over.
    WarmUpStep slow{"slowStarted", [&trace, gate, &slowFinished]() -> QCoro::Task<void> {
                        trace.push_back("slowStarted");
                        co_await gate->wait();
                        slowFinished = true;
                    }};
    std::vector<WarmUpStep> awaited{recording(trace, "launchAtStartup"),
                                    recording(trace, "rest", "Address already in use"),
                                    recording(trace, "mdnsBroadcaster")};
    std::vector<WarmUpStep> started{std::move(slow), recording(trace, "connectivity", "offline")};

    runTask(WarmUp::run(std::move(awaited), std::move(started)));

    // The run ended while a started step still waits: started steps are not awaited.
    EXPECT_FALSE(slowFinished);
    // The awaited steps come first, in list order and past the failing "rest"; the started ones
    // follow. "connectivity" is there although "slowStarted" before it is still waiting.
    EXPECT_EQ(trace, (std::vector<std::string>{"launchAtStartup", "rest", "mdnsBroadcaster",
                                               "slowStarted", "connectivity"}));
    EXPECT_EQ(main.messages(LogLevel::Warning),
              (std::vector<std::string>{
                  "warm-up step \"rest\" failed (will be retried lazily by UI): Address already "
                  "in use",
                  "warm-up step \"connectivity\" failed (will be retried lazily by UI): offline"}));
    // Lets the waiting step finish while the locals it refers to still exist.
    gate->open();
    EXPECT_TRUE(test::spinUntil([&] { return slowFinished; }));
}

TEST(BranchRewarm, ActsOnEveryNewNonEmptyBranchOnly) {
    // No builds are given: only the decision that onConfigChanged returns is under test.
    BranchRewarm rewarm({});
    struct Case {
        std::optional<std::string> branch;
        bool acts;
    };
    // The comparison is with the last non-empty branch. A, B, A acts three times, since returning
    // to A is a change from B. The A after "" does not act, because an empty or absent branch
    // leaves the remembered A in place.
    const std::vector<Case> cases{
        {std::nullopt, false}, {"", false}, {"A", true},  {"A", false},          {"B", true},
        {"A", true},           {"", false}, {"A", false}, {std::nullopt, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index tells apart the cases that share a branch.
        SCOPED_TRACE(std::to_string(i) + ": " + cases[i].branch.value_or("<none>"));
        EXPECT_EQ(rewarm.onConfigChanged(cases[i].branch), cases[i].acts);
    }
}

TEST(BranchRewarm, ReportsEachBuildAndAFailureDoesNotStopTheOthers) {
    test::LogCapture log("branch_rewarm");
    auto gate = std::make_shared<AsyncLatch>();
    int builds = 0;
    // One build for each outcome: true after a wait, an exception, and false at once.
    BranchRewarm rewarm({
        {"aggregatorOrderPoller",
         [gate, &builds]() -> QCoro::Task<bool> {
             ++builds;
             co_await gate->wait();
             co_return true;
         }},
        {"reconciliationSweeper",
         [&builds]() -> QCoro::Task<bool> {
             ++builds;
             // The co_return below is never reached, but it makes the lambda a coroutine. The
             // exception is thus kept in the task and surfaces where the task is awaited, instead
             // of leaving the call and keeping the next build from starting.
             throw std::runtime_error("no cloud client");
             co_return true;
         }},
        {"cloudWsClient",
         [&builds]() -> QCoro::Task<bool> {
             ++builds;
             co_return false;
         }},
    });

    EXPECT_TRUE(rewarm.onConfigChanged("b-7"));
    // All three started at once, the first still building.
    EXPECT_EQ(builds, 3);
    gate->open();
    test::spinFor(20);
    // Lines come in the order the builds end, not the order of the list: cloudWsClient answers at
    // once, aggregatorOrderPoller only after the gate opens. False is reported as switched off,
    // not as a failure.
    EXPECT_EQ(log.messages(LogLevel::Info),
              (std::vector<std::string>{"filial tanlandi (b-7) \u2014 fon servislari uyg'otilmoqda",
                                        "  cloudWsClient: null (o'chiq)",
                                        "  aggregatorOrderPoller: tayyor"}));
    EXPECT_EQ(log.messages(LogLevel::Severe),
              (std::vector<std::string>{"  reconciliationSweeper: no cloud client"}));
    // The failed build does not make the same branch act again.
    EXPECT_FALSE(rewarm.onConfigChanged("b-7"));
}

namespace {

// The configuration as the operator changes it: in-memory platform stores, a real database and
// the real configuration controller.
struct ConfiguredShell {
    // Declared first, so destroyed last: the folder outlasts the database whose file is in it.
    test::TempDir dir;
    std::shared_ptr<InMemoryPreferences> prefs;
    std::shared_ptr<db::AppDatabase> database = std::make_shared<db::AppDatabase>(
        [path = dir.file("kelmor_pos.db")] { return path; }, db::appSchemaHooks());
    ServiceContainer container;

    explicit ConfiguredShell(std::map<std::string, PreferenceValue> stored = {})
        : prefs(std::make_shared<InMemoryPreferences>(std::move(stored))) {
        usePlatformStores(container, prefs, std::make_shared<InMemorySecureStorage>());
        container.provide<db::AppDatabase>(databaseProvider(), database);
    }
    // The container goes first, so that its services are disposed of before the database they use
    // is closed. The database was made here and handed in, so it is closed here, unless that has
    // already happened.
    ~ConfiguredShell() {
        container.dispose();
        if (!database->isClosed()) runTask(database->close());
    }
    // Asks the container on each call, so a controller rebuilt by a reload is picked up. The
    // member keeps it alive; the reference is good until the next call.
    ServerConfigController& controller() {
        controller_ = runTask(container.get(serverConfigControllerProvider()));
        return *controller_;
    }
    // Lets the reload that follows a change reach the listeners.
    void settle() { test::spinFor(30); }

private:
    std::shared_ptr<ServerConfigController> controller_;
};

}  // namespace

TEST(BranchRewarm, FollowsTheBranchTheOperatorSelects) {
    test::LogCapture log("branch_rewarm");
    ConfiguredShell shell;
    // Read to the end before the re-warm starts to follow, so that the first configuration it sees
    // is a complete one without a branch.
    runTask(shell.container.get(serverConfigProvider()));
    rewarmOnBranchSelected(shell.container);
    shell.settle();
    EXPECT_TRUE(log.messages(LogLevel::Info).empty()) << "no branch stored: nothing to warm";

    for (const char* branch : {"A", "B", "A"}) {
        runTask(shell.controller().selectBranch(branch));
        // Each selection gets its own reload before the next; without the pause, quick changes
        // could reach the listener as one and a branch would go unreported.
        shell.settle();
    }
    // A change that keeps the branch never re-warms.
    runTask(shell.controller().updateShopPhone("+998 71 200 00 00"));
    shell.settle();

    // The text filter leaves out the lines about single services, so that just the branch
    // announcements are compared: three selections, three lines, and none for the phone.
    EXPECT_EQ(
        log.messages(LogLevel::Info, "filial tanlandi"),
        (std::vector<std::string>{"filial tanlandi (A) \u2014 fon servislari uyg'otilmoqda",
                                  "filial tanlandi (B) \u2014 fon servislari uyg'otilmoqda",
                                  "filial tanlandi (A) \u2014 fon servislari uyg'otilmoqda"}));
}

TEST(BranchRewarm, AStoredBranchIsWarmedOnceAtStart) {
    test::LogCapture log("branch_rewarm");
    ConfiguredShell shell(std::map<std::string, PreferenceValue>{{config_keys::kBranchId, "b-1"}});
    // The configuration is still being read when the re-warm starts to follow it.
    rewarmOnBranchSelected(shell.container);
    // Waits for the first announcement. The configuration is then awaited and the loop given more
    // time, so that a second announcement of the same branch would show up in the comparison
    // below.
    EXPECT_TRUE(test::spinUntil([&] { return !log.messages(LogLevel::Info).empty(); }));
    runTask(shell.container.get(serverConfigProvider()));
    shell.settle();
    EXPECT_EQ(
        log.messages(LogLevel::Info, "filial tanlandi"),
        (std::vector<std::string>{"filial tanlandi (b-1) \u2014 fon servislari uyg'otilmoqda"}));
}
