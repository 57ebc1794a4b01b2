// The shutdown's order on its own: the cloud intake stops before the outbox is flushed, the LAN
// server is answered until the outbox is drained, the fiscal work settles before the database
// closes, and the services go last; a failing step is logged and the rest still run; every
// caller awaits the one run.
#include "server/core/services/shutdown_sequence.h"

#include "local_db/src/database/app_database.h"
#include "server/core/async_latch.h"
#include "tests/support/event_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::runTask;

// Its steps append to this object through a captured pointer, so a Recorder must outlive the
// sequence that runs them.
struct Recorder {
    std::vector<std::string> steps;
    ShutdownSteps::Step step(std::string name, bool fails = false) {
        // The captures live in the lambda and not in the coroutine's frame, so the step object has
        // to be kept until its task has ended.
        return [this, name, fails]() -> QCoro::Task<void> {
            // Recorded before the throw, so a failing step still appears in the list and the
            // expected order is the same with and without a failure.
            steps.push_back(name);
            if (fails) throw std::runtime_error(name + " broke");
            co_return;
        };
    }
};

// The step whose name equals failing throws; an empty string matches none. For "flush" the
// sequence gets eleven working steps and one that throws "flush broke".
ShutdownSteps recorded(Recorder& r, const std::string& failing = {}) {
    ShutdownSteps s;
    s.stopAnnouncements = r.step("announcements", failing == "announcements");
    s.pauseDrainer = r.step("pause drainer", failing == "pause drainer");
    s.stopPulls = r.step("pulls", failing == "pulls");
    s.stopAggregatorPoll = r.step("aggregator poll", failing == "aggregator poll");
    s.stopCloudWs = r.step("cloud ws", failing == "cloud ws");
    s.stopDualPath = r.step("dual path", failing == "dual path");
    s.stopPrinting = r.step("printing", failing == "printing");
    s.flushOutbox = r.step("flush", failing == "flush");
    s.stopDrainer = r.step("drainer", failing == "drainer");
    s.stopLanServer = r.step("lan server", failing == "lan server");
    s.stopFiscal = r.step("fiscal", failing == "fiscal");
    s.disposeServices = r.step("dispose", failing == "dispose");
    return s;
}

// The full order of a run. "lan server" stands tenth, a position the test with the waiting caller
// counts on.
const std::vector<std::string> kOrder{
    "announcements", "pause drainer", "pulls",   "aggregator poll", "cloud ws", "dual path",
    "printing",      "flush",         "drainer", "lan server",      "fiscal",   "dispose"};

TEST(ShutdownSequence, StopsInOrderAndAFailingStepDoesNotStopTheRest) {
    // Covers a run without failure, then a failure at the first step, at two in the middle and at
    // the last one, where nothing follows but the closing log line.
    for (const std::string& failing :
         std::vector<std::string>{"", "announcements", "flush", "lan server", "dispose"}) {
        SCOPED_TRACE("failing: " + failing);
        Recorder recorder;
        test::LogCapture log("server_shutdown");
        auto sequence = std::make_shared<ShutdownSequence>(recorded(recorder, failing));
        runTask(sequence->run());
        EXPECT_EQ(recorder.steps, kOrder);
        const std::vector<std::string> warnings = log.messages(LogLevel::Warning);
        if (failing.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(failing + " broke"), std::string::npos) << warnings[0];
        }
        // The completion line is expected exactly once, also when a step failed.
        EXPECT_EQ(log.messages(LogLevel::Info, "shutdown complete in ").size(), 1u);
    }
}

TEST(ShutdownSequence, EveryCallerAwaitsTheOneRun) {
    Recorder recorder;
    ShutdownSteps steps = recorded(recorder);
    // The LAN server's stop waits until the test lets it go.
    auto release = std::make_shared<AsyncLatch>();
    // Replaces the recorded step, so it has to add the name itself to keep the list equal to
    // kOrder.
    steps.stopLanServer = [&recorder, release]() -> QCoro::Task<void> {
        recorder.steps.push_back("lan server");
        co_await release->wait();
    };
    auto sequence = std::make_shared<ShutdownSequence>(std::move(steps));
    EXPECT_FALSE(sequence->hasStarted());
    bool firstDone = false;
    bool secondDone = false;
    // The lambda's captured pointer and the two flags are used after the coroutines suspend, so
    // all of them must stay in scope until both callers have finished.
    auto await = [sequence](bool& done) -> QCoro::Task<void> {
        co_await sequence->run();
        done = true;
    };
    QCoro::Task<void> first = await(firstDone);
    QCoro::Task<void> second = await(secondDone);
    // Ten entries mean the run has reached the LAN server's stop and is held there by the latch:
    // nine steps before it plus its own.
    ASSERT_TRUE(test::spinUntil([&] { return recorder.steps.size() == 10; }));
    // Extra turns of the loop, in which a caller that did not really wait would finish, or a
    // second run would add steps.
    test::spinFor(20);
    EXPECT_TRUE(sequence->hasStarted());
    EXPECT_FALSE(firstDone);
    EXPECT_FALSE(secondDone);
    release->open();
    ASSERT_TRUE(test::spinUntil([&] { return firstDone && secondDone; }));
    EXPECT_EQ(recorder.steps, kOrder);
    // A call after the end returns at once and runs nothing again.
    runTask(sequence->run());
    EXPECT_EQ(recorder.steps, kOrder);
}

TEST(ShutdownSequence, ClosesTheDatabaseAfterTheFiscalWorkAndBeforeTheServicesGo) {
    test::TempDir dir;
    const std::string file = dir.file("kelmor_pos.db");
    auto database = std::make_shared<db::AppDatabase>([file] { return file; }, db::SchemaHooks{});
    // Puts the database to use first, so the closed state seen later is the work of the shutdown.
    runTask(database->run([](db::Db& c) { return c.userVersion(); }));
    std::vector<std::string> seen;
    // Only the steps that matter here are set; the sequence has to pass over the empty ones.
    ShutdownSteps steps;
    // Notes the state of the database at the moment the step runs, which pins the closing between
    // this step and the disposal.
    steps.stopFiscal = [&]() -> QCoro::Task<void> {
        seen.push_back(std::string("fiscal, database ") +
                       (database->isClosed() ? "closed" : "open"));
        co_return;
    };
    // The sequence is given a function and not the database itself, so the source may also return
    // null, as in the second case of the loop below.
    steps.database = [database] { return database; };
    steps.disposeServices = [&]() -> QCoro::Task<void> {
        seen.push_back(std::string("dispose, database ") +
                       (database->isClosed() ? "closed" : "open"));
        co_return;
    };
    // The temporary shared pointer lives until the end of this statement, which covers the whole
    // run.
    runTask(std::make_shared<ShutdownSequence>(std::move(steps))->run());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"fiscal, database open", "dispose, database closed"}));

    // One closed already, or none at all, is passed over.
    for (auto source :
         {std::function<std::shared_ptr<db::AppDatabase>()>([database] { return database; }),
          std::function<std::shared_ptr<db::AppDatabase>()>(
              []() -> std::shared_ptr<db::AppDatabase> { return nullptr; })}) {
        test::LogCapture log("server_shutdown");
        ShutdownSteps again;
        again.database = source;
        runTask(std::make_shared<ShutdownSequence>(std::move(again))->run());
        // Neither a closed nor an absent database may count as a failed step, which would leave a
        // warning.
        EXPECT_TRUE(log.messages(LogLevel::Warning).empty());
    }
}

}  // namespace
}  // namespace kelmor
