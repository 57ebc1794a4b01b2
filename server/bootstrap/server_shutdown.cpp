/*
 * Fills the steps of the shutdown sequence with actions on the container's services, and offers
 * the command that runs it and then ends the process. Most steps look their service up when they
 * run, not when the sequence is made, and do nothing if no ready instance is there. A
 * ServerShutdown must be registered before the stop action is built, since the default builder
 * just throws.
 */
#include "server/bootstrap/server_shutdown.h"

#include "server/bootstrap/discovery_providers.h"
#include "server/bootstrap/fiscal_providers.h"
#include "server/bootstrap/print_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/sync_providers.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/sync/aggregator_order_poller.h"
#include "server/sync/cloud_ws_client.h"
#include "server/sync/dual_path_receiver.h"
#include "server/sync/outbox_drainer.h"

#include <QCoreApplication>

#include <stdexcept>

namespace kelmor {

namespace {

constexpr std::chrono::seconds kFiscalSettleWait{5};

ShutdownSteps stepsOver(ServiceContainer* c) {
    // The steps keep a plain pointer, so the container object must outlive the sequence. Its
    // contents may already be disposed, as peek then answers null.
    ShutdownSteps steps;
    steps.stopAnnouncements = [c]() -> QCoro::Task<void> {
        if (auto broadcaster = c->peek(mdnsBroadcasterProvider())) co_await broadcaster->stop();
    };
    steps.pauseDrainer = [c]() -> QCoro::Task<void> {
        if (auto drainer = c->peek(outboxDrainerProvider())) drainer->setPaused(true);
        co_return;
    };
    steps.stopPulls = [c]() -> QCoro::Task<void> {
        stopDeltaPull(*c);
        co_return;
    };
    steps.stopAggregatorPoll = [c]() -> QCoro::Task<void> {
        auto poller = c->peek(aggregatorOrderPollerProvider());
        if (!poller) co_return;
        // Set before stop() is called, so the flag is already up while the stop is pending. The
        // local `poller` keeps the object alive over the wait, even if the container lets go of
        // it.
        poller->halted = true;
        QCoro::Task<void> stopping = poller->stop();
        co_await std::move(stopping);
    };
    steps.stopCloudWs = [c]() -> QCoro::Task<void> {
        auto client = c->peek(cloudWsClientProvider());
        if (!client) co_return;
        QCoro::Task<void> stopping = client->stop();
        co_await std::move(stopping);
    };
    steps.stopDualPath = [c]() -> QCoro::Task<void> {
        auto receiver = c->peek(dualPathReceiverProvider());
        if (!receiver) co_return;
        QCoro::Task<void> stopping = receiver->stop();
        co_await std::move(stopping);
    };
    steps.stopPrinting = [c]() -> QCoro::Task<void> {
        if (auto printing = c->peek(printDispatcherProvider())) co_await printing->stop();
    };
    steps.flushOutbox = [c]() -> QCoro::Task<void> {
        auto drainer = c->peek(outboxDrainerProvider());
        if (!drainer) co_return;
        QCoro::Task<OutboxDrainerTickResult> flushing = drainer->flush();
        co_await std::move(flushing);
    };
    steps.stopDrainer = [c]() -> QCoro::Task<void> {
        auto drainer = c->peek(outboxDrainerProvider());
        if (!drainer) co_return;
        QCoro::Task<void> stopping = drainer->stop();
        co_await std::move(stopping);
    };
    steps.stopLanServer = [c]() -> QCoro::Task<void> {
        auto controller = c->peek(restServerControllerProvider());
        if (!controller) co_return;
        // The server is taken out of the controller, so port() answers 0 from here on and a second
        // run of this step finds nothing to stop. The local owns the server until stop() has
        // finished.
        if (auto server = controller->takeServer()) co_await server->stop();
    };
    steps.stopFiscal = [c]() -> QCoro::Task<void> { co_await stopFiscal(*c, kFiscalSettleWait); };
    steps.database = [c] { return c->peek(databaseProvider()); };
    steps.disposeServices = [c]() -> QCoro::Task<void> {
        // Empties the container, after which the peeks above answer null; steps that need a
        // service have to run before this one.
        c->dispose();
        co_return;
    };
    return steps;
}

}  // namespace

ServerShutdown::ServerShutdown(ServiceContainer& container)
    : ShutdownSequence(stepsOver(&container)) {}

const ServiceDef<ServerShutdown>& serverShutdownProvider() {
    static const ServiceDef<ServerShutdown> def(
        "serverShutdown", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<ServerShutdown>> {
            throw std::logic_error(
                "serverShutdownProvider read before registerServerShutdown() was called");
            // Not reached, but the co_return makes the lambda a coroutine, so the exception is
            // delivered through the task and not thrown out of the call itself.
            co_return std::shared_ptr<ServerShutdown>();
        });
    return def;
}

void registerServerShutdown(ServiceContainer& container, std::shared_ptr<ServerShutdown> shutdown) {
    container.provide(serverShutdownProvider(), std::move(shutdown));
}

namespace {
// The shutdown is taken by value and lives in the coroutine's frame, because disposing the
// container during the run may drop the other references to it. Exit is requested only after the
// run, so the event loop is still there to carry the awaited steps.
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
