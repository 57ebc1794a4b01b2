/*
 * Starts the REST server from the event loop once this object exists and stops it in the
 * destructor, both through the one container the object owns. A standard exception from either
 * step is logged and goes no further.
 */
#include "server/main/lan_server_boot.h"

#include "core/utils/logger.h"
#include "server/core/providers/event_providers.h"
#include "server/core/providers/server_providers.h"
#include "server/core/providers/service_container.h"
#include "server/core/providers/shell_providers.h"
#include "server/rest/rest_server_controller.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace kelmor {

namespace {

QCoro::Task<void> startRest(ServiceContainer* container) {
    try {
        co_await container->get(serverStartedAtProvider());
        co_await container->get(printResultBufferProvider());
        co_await container->get(restServerControllerProvider());
    } catch (const std::exception& e) {
        Logger{"main"}.severe("warm-up step rest failed", e.what());
    }
}

QCoro::Task<void> stopRest(std::shared_ptr<RestServer> server, std::shared_ptr<bool> done) {
    try {
        co_await server->stop();
    } catch (const std::exception& e) {
        Logger{"main"}.warning("stop REST server failed", e.what());
    }
    *done = true;
}

} // namespace

LanServerBoot::LanServerBoot() : container_(std::make_unique<ServiceContainer>()) {
    ServiceContainer* container = container_.get();
    // Waits for the loop's first turn; with context_ as receiver, the call is dropped if this
    // object is destroyed before it.
    QTimer::singleShot(0, &context_, [container] { startRest(container); });
}

LanServerBoot::~LanServerBoot() {
    // The event loop has ended: spin a short local one so the server can close its sockets.
    if (auto controller = container_->peek(restServerControllerProvider())) {
        if (auto server = controller->takeServer()) {
            // Shared, because stopRest may still be suspended when the deadline passes and would
            // otherwise set a dead local.
            auto done = std::make_shared<bool>(false);
            stopRest(server, done);
            QDeadlineTimer deadline(3000);
            QEventLoop loop;
            // Ends at the flag or after 3000 ms, whichever comes first, so a stalled stop cannot
            // hold up shutdown for good.
            while (!*done && !deadline.hasExpired())
                loop.processEvents(QEventLoop::AllEvents, 20);
        }
    }
    container_->dispose();
}

} // namespace kelmor
