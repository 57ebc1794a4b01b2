#include "server/core/services/shutdown_sequence.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/database/app_database.h"
#include "server/core/async_latch.h"

#include <QElapsedTimer>

#include <string>

namespace kelmor {

namespace {

const Logger kServerShutdownLog{"server_shutdown"};

// Awaits one step; a failure is logged under the step's name and swallowed.
QCoro::Task<void> runShutdownStep(const char* name, const ShutdownSteps::Step& step) {
    // One line per step as it starts: a shutdown that hangs shows where.
    kServerShutdownLog.info(std::string("shutdown step \"") + name + "\"");
    try {
        if (step) co_await step();
    } catch (...) {
        const std::string error = currentExceptionText();
        kServerShutdownLog.warning(std::string("shutdown step \"") + name + "\" failed: " + error,
                                   error);
    }
}

}  // namespace

QCoro::Task<void> ShutdownSequence::run() {
    if (!finished_) {
        finished_ = std::make_shared<AsyncLatch>();
        runSteps(shared_from_this());
    }
    std::shared_ptr<AsyncLatch> finished = finished_;
    co_await finished->wait();
}

QCoro::Task<void> ShutdownSequence::runSteps(std::shared_ptr<ShutdownSequence> self) {
    const ShutdownSteps& steps = self->steps_;
    kServerShutdownLog.info("graceful shutdown initiated");
    QElapsedTimer stopwatch;
    stopwatch.start();

    // First, so that terminals stop finding a server that is about to go.
    co_await runShutdownStep("stop mDNS", steps.stopAnnouncements);
    // Its timer pushes nothing from here on; the flush below sends what is due in one batch.
    co_await runShutdownStep("pause drainer", steps.pauseDrainer);
    // No tick pulls from here on; a tick under way ends on its own and publishes nothing more.
    co_await runShutdownStep("stop delta pull", steps.stopPulls);
    // Writes that come from the cloud stop before the outbox is flushed: nothing new enters
    // the database from the cloud while the server goes.
    co_await runShutdownStep("stop aggregator poll", steps.stopAggregatorPoll);
    co_await runShutdownStep("stop cloud WS", steps.stopCloudWs);
    co_await runShutdownStep("stop dual-path receiver", steps.stopDualPath);

    co_await runShutdownStep("stop print dispatcher", steps.stopPrinting);
    co_await runShutdownStep("flush outbox", steps.flushOutbox);
    co_await runShutdownStep("stop drainer", steps.stopDrainer);

    // Until here terminals are still answered, and what they write reaches the database. The
    // listener closes without cutting the requests in flight: each is answered after its
    // transaction ended, or it was never taken.
    co_await runShutdownStep("stop REST server", steps.stopLanServer);

    // A receipt the module is registering right now must get its outcome written before the
    // database closes; one that takes longer keeps its mark and is held in doubt at the next
    // start, never sent twice.
    co_await runShutdownStep("stop fiscal", steps.stopFiscal);

    auto closeDatabase = [&steps]() -> QCoro::Task<void> {
        const std::shared_ptr<db::AppDatabase> database =
            steps.database ? steps.database() : nullptr;
        if (database && !database->isClosed()) co_await database->close();
    };
    co_await runShutdownStep("close database", closeDatabase);

    co_await runShutdownStep("dispose container", steps.disposeServices);

    // After the disposal the log buffer and the log files are detached: this reaches the console.
    kServerShutdownLog.info("shutdown complete in " + std::to_string(stopwatch.elapsed()) + "ms");
    self->finished_->open();
}

}  // namespace kelmor
