#include "server/bootstrap/lan_server_boot.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/database/app_database.h"
#include "platform/connectivity_monitor.h"
#include "platform/plugin_registry.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "platform/zeroconf_registrar.h"
#include "server/bootstrap/discovery_providers.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/print_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/service_container.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/services/print_dispatcher_service.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <string>
#include <utility>

namespace kelmor {

namespace {
const Logger kLog{"main"};

// Built at once, so the buffer holds the start-up's records from here on; nothing in the build
// waits, so it is done when this returns.
QCoro::Task<void> attachLogBuffer(ServiceContainer* container) {
    try {
        co_await container->get(logBufferProvider());
    } catch (...) {
        kLog.severe("the log buffer could not be built", currentExceptionText());
    }
}

// Kept built from here on, so that "print.requested" events are taken from the start.
void startPrinting(ServiceContainer* container) {
    container->listen<PrintDispatcherService>(
        printDispatcherProvider(),
        [](std::shared_ptr<PrintDispatcherService>, std::exception_ptr error) {
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (...) {
                kLog.severe("warm-up step printDispatcher failed", currentExceptionText());
            }
        });
}

QCoro::Task<void> startRest(ServiceContainer* container) {
    try {
        co_await container->get(serverStartedAtProvider());
        co_await container->get(printResultBufferProvider());
        // The first closure opens the file and brings its schema up to date.
        auto database = co_await container->get(databaseProvider());
        auto open = [](db::Db&) {};
        co_await database->run(open);
    } catch (...) {
        kLog.severe("opening the database failed", currentExceptionText());
    }
    // Kept built from here on: every reload of the configuration binds the server again at
    // once. Each failed build is logged here, the first one as the warm-up step's.
    auto first = std::make_shared<bool>(true);
    container->listen<RestServerController>(
        restServerControllerProvider(),
        [first](std::shared_ptr<RestServerController>, std::exception_ptr error) {
            const bool warmUp = std::exchange(*first, false);
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (...) {
                kLog.severe(warmUp ? "warm-up step rest failed"
                                   : "rebuilding the REST server failed",
                            currentExceptionText());
            }
        });
    try {
        co_await container->get(restServerControllerProvider());
    } catch (...) {
        // logged above; the discovery steps fail after it, each under its own name
    }
    co_await warmUpDiscovery(container);
    startPrinting(container);
}

// Kept built from here on, like the REST server: the cloud session restores the sign-in at start
// (and again after every reload of the configuration), so the LAN server answers the signed-in
// profile. Without stored tokens it makes no cloud call. A failed build is logged; the session
// is built again on its next use. The connectivity probe is left to the warm-up, which starts the
// services that call the cloud on their own.
void keepSessionBuilt(ServiceContainer* container) {
    container->listen<AuthService>(
        authServiceProvider(), [](std::shared_ptr<AuthService>, std::exception_ptr error) {
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (...) {
                kLog.severe("building the cloud session failed", currentExceptionText());
            }
        });
}

// A shutdown step: its failure is logged and the next step runs.
QCoro::Task<void> runStep(QCoro::Task<void> step, const char* what, std::shared_ptr<bool> done) {
    try {
        co_await std::move(step);
    } catch (...) {
        kLog.warning(std::string(what) + " failed", currentExceptionText());
    }
    *done = true;
}

// The event loop has ended: a short local one lets the task finish its socket or file work.
void spinUntilDone(const std::shared_ptr<bool>& done) {
    QDeadlineTimer deadline(3000);
    QEventLoop loop;
    while (!*done && !deadline.hasExpired())
        loop.processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

LanServerBoot::LanServerBoot(const PluginRegistry* registry)
    : container_(std::make_unique<ServiceContainer>()) {
    ServiceContainer* container = container_.get();
    usePlatformStores(
        *container, registry ? registry->get<Preferences>(plugin_names::kPreferences) : nullptr,
        registry ? registry->get<SecureStorage>(plugin_names::kSecureStorage) : nullptr);
    if (registry) {
        DiscoveryPlatform discovery;
        discovery.registrar = registry->get<ZeroconfRegistrar>(plugin_names::kZeroconf);
        discovery.monitor = registry->get<ConnectivityMonitor>(plugin_names::kConnectivity);
        useDiscoveryPlatform(*container, std::move(discovery));
    }
    attachLogBuffer(container);
    QTimer::singleShot(0, &context_, [container] {
        startRest(container);
        keepSessionBuilt(container);
    });
}

LanServerBoot::~LanServerBoot() {
    // First, so that terminals stop finding a server that is about to go.
    if (auto broadcaster = container_->peek(mdnsBroadcasterProvider())) {
        auto done = std::make_shared<bool>(false);
        runStep(broadcaster->stop(), "stop mDNS", done);
        spinUntilDone(done);
    }
    if (auto controller = container_->peek(restServerControllerProvider())) {
        if (auto server = controller->takeServer()) {
            auto done = std::make_shared<bool>(false);
            runStep(server->stop(), "stop REST server", done);
            spinUntilDone(done);
        }
    }
    if (auto printing = container_->peek(printDispatcherProvider())) {
        auto done = std::make_shared<bool>(false);
        runStep(printing->stop(), "stop print dispatcher", done);
        spinUntilDone(done);
    }
    if (auto database = container_->peek(databaseProvider()); database && !database->isClosed()) {
        auto done = std::make_shared<bool>(false);
        runStep(database->close(), "close database", done);
        spinUntilDone(done);
    }
    container_->dispose();
}

}  // namespace kelmor
