#include "server/bootstrap/server_shutdown.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/database/app_database.h"
#include "server/bootstrap/discovery_providers.h"
#include "server/bootstrap/fiscal_providers.h"
#include "server/bootstrap/print_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/sync_providers.h"
#include "server/core/async_latch.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/sync/aggregator_order_poller.h"
#include "server/sync/cloud_ws_client.h"
#include "server/sync/dual_path_receiver.h"
#include "server/sync/outbox_drainer.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <stdexcept>

namespace kelmor {

namespace {
const Logger kServerShutdownLog{"server_shutdown"};

constexpr std::chrono::seconds kFiscalSettleWait{5};
}  // namespace

QCoro::Task<void> ServerShutdown::run() {
    if (!finished_) {
        finished_ = std::make_shared<AsyncLatch>();
        runSteps(shared_from_this());
    }
    std::shared_ptr<AsyncLatch> finished = finished_;
    co_await finished->wait();
}

QCoro::Task<void> ServerShutdown::safe(const char* name, std::function<QCoro::Task<void>()> step) {
    // One line per step as it starts: a shutdown that hangs shows where.
    kServerShutdownLog.info(std::string("shutdown step \"") + name + "\"");
    try {
        co_await step();
    } catch (...) {
        const std::string error = currentExceptionText();
        kServerShutdownLog.warning(std::string("shutdown step \"") + name + "\" failed: " + error,
                                   error);
    }
}

// Each step takes the service's current instance without waiting for a build: one that was
// never built, is still being built or failed has nothing to stop.
QCoro::Task<void> ServerShutdown::runSteps(std::shared_ptr<ServerShutdown> self) {
    ServiceContainer* c = &self->container_;
    kServerShutdownLog.info("graceful shutdown initiated");
    QElapsedTimer stopwatch;
    stopwatch.start();

    // First, so that terminals stop finding a server that is about to go.
    auto stopMdns = [c]() -> QCoro::Task<void> {
        if (auto broadcaster = c->peek(mdnsBroadcasterProvider())) co_await broadcaster->stop();
    };
    co_await safe("stop mDNS", stopMdns);

    // Its timer pushes nothing from here on; the flush below sends what is due in one batch.
    auto pauseDrainer = [c]() -> QCoro::Task<void> {
        if (auto drainer = c->peek(outboxDrainerProvider())) drainer->setPaused(true);
        co_return;
    };
    co_await safe("pause drainer", pauseDrainer);

    // No tick pulls from here on; a tick under way ends on its own and publishes nothing more.
    auto stopPulls = [c]() -> QCoro::Task<void> {
        stopDeltaPull(*c);
        co_return;
    };
    co_await safe("stop delta pull", stopPulls);
    // Writes that come from the cloud stop before the outbox is flushed: nothing new enters
    // the database from the cloud while the server goes.
    auto stopAggregatorPoll = [c]() -> QCoro::Task<void> {
        auto poller = c->peek(aggregatorOrderPollerProvider());
        if (!poller) co_return;
        poller->halted = true;
        QCoro::Task<void> stopping = poller->stop();
        co_await std::move(stopping);
    };
    co_await safe("stop aggregator poll", stopAggregatorPoll);
    auto stopCloudWs = [c]() -> QCoro::Task<void> {
        auto client = c->peek(cloudWsClientProvider());
        if (!client) co_return;
        QCoro::Task<void> stopping = client->stop();
        co_await std::move(stopping);
    };
    co_await safe("stop cloud WS", stopCloudWs);
    auto stopDualPath = [c]() -> QCoro::Task<void> {
        auto receiver = c->peek(dualPathReceiverProvider());
        if (!receiver) co_return;
        QCoro::Task<void> stopping = receiver->stop();
        co_await std::move(stopping);
    };
    co_await safe("stop dual-path receiver", stopDualPath);

    auto stopPrinting = [c]() -> QCoro::Task<void> {
        if (auto printing = c->peek(printDispatcherProvider())) co_await printing->stop();
    };
    co_await safe("stop print dispatcher", stopPrinting);

    auto flushOutbox = [c]() -> QCoro::Task<void> {
        auto drainer = c->peek(outboxDrainerProvider());
        if (!drainer) co_return;
        QCoro::Task<OutboxDrainerTickResult> flushing = drainer->flush();
        co_await std::move(flushing);
    };
    co_await safe("flush outbox", flushOutbox);

    auto stopDrainer = [c]() -> QCoro::Task<void> {
        auto drainer = c->peek(outboxDrainerProvider());
        if (!drainer) co_return;
        QCoro::Task<void> stopping = drainer->stop();
        co_await std::move(stopping);
    };
    co_await safe("stop drainer", stopDrainer);

    // Until here terminals are still answered, and what they write reaches the database. The
    // listener closes without cutting the requests in flight: each is answered after its
    // transaction ended, or it was never taken.
    auto stopRest = [c]() -> QCoro::Task<void> {
        auto controller = c->peek(restServerControllerProvider());
        if (!controller) co_return;
        if (auto server = controller->takeServer()) co_await server->stop();
    };
    co_await safe("stop REST server", stopRest);

    // A receipt the module is registering right now must get its outcome written before the
    // database closes; one that takes longer keeps its mark and is held in doubt at the next
    // start, never sent twice.
    auto stopFiscalWork = [c]() -> QCoro::Task<void> {
        co_await stopFiscal(*c, kFiscalSettleWait);
    };
    co_await safe("stop fiscal", stopFiscalWork);

    auto closeDatabase = [c]() -> QCoro::Task<void> {
        auto database = c->peek(databaseProvider());
        if (database && !database->isClosed()) co_await database->close();
    };
    co_await safe("close database", closeDatabase);

    auto disposeContainer = [c]() -> QCoro::Task<void> {
        c->dispose();
        co_return;
    };
    co_await safe("dispose container", disposeContainer);

    // After the disposal the log buffer and the log files are detached: this reaches the console.
    kServerShutdownLog.info("shutdown complete in " + std::to_string(stopwatch.elapsed()) + "ms");
    self->finished_->open();
}

const ServiceDef<ServerShutdown>& serverShutdownProvider() {
    static const ServiceDef<ServerShutdown> def(
        "serverShutdown", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<ServerShutdown>> {
            throw std::logic_error(
                "serverShutdownProvider read before registerServerShutdown() was called");
            co_return std::shared_ptr<ServerShutdown>();
        });
    return def;
}

void registerServerShutdown(ServiceContainer& container, std::shared_ptr<ServerShutdown> shutdown) {
    container.provide(serverShutdownProvider(), std::move(shutdown));
}

namespace {
QCoro::Task<void> stopAndExit(std::shared_ptr<ServerShutdown> shutdown) {
    co_await shutdown->run();
    QCoreApplication::exit(0);
}
}  // namespace

const ServiceDef<ServerStopAction>& serverStopActionProvider() {
    static const ServiceDef<ServerStopAction> def(
        "serverStopAction",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ServerStopAction>> {
            // Held, not looked up when invoked: the run disposes the container.
            std::shared_ptr<ServerShutdown> shutdown =
                co_await scope.read(serverShutdownProvider());
            auto action = std::make_shared<ServerStopAction>();
            action->invoke = [shutdown] { return stopAndExit(shutdown); };
            co_return action;
        });
    return def;
}

}  // namespace kelmor
