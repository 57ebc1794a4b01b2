/*
 * Builds the LAN announcements, the UDP responder and the watcher that restarts them, as services
 * of the container. The first two take their port from the LAN server's controller at build time,
 * so a new port reaches them only by building them again. A network change makes the watcher call
 * the restart cycle, which restarts the LAN server first and then replaces both. The warm-up steps
 * put a lasting listener on each service, then wait for it to be built.
 */
#include "server/bootstrap/discovery_providers.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/warm_up.h"

namespace kelmor {

namespace {
const Logger kDiscoveryProvidersLog{"network_change.provider"};

// A dispose callback cannot await, so the stop runs on its own here. The parameter is a copy of
// the shared pointer, which keeps the broadcaster alive until its stop has finished.
QCoro::Task<void> stopDetached(std::shared_ptr<MdnsBroadcaster> broadcaster) {
    co_await broadcaster->stop();
}

// The watch does nothing with the values: it only keeps the service built.
template <typename T>
WarmUpStep discoveryStep(ServiceContainer* container, const char* name, const ServiceDef<T>& def) {
    // The step runs later than this call, so it keeps def by reference; that holds because the
    // definitions passed in are function-local statics.
    return WarmUpStep{name, [container, &def]() -> QCoro::Task<void> {
                          // The listener's id is dropped on purpose of the lasting watch: nothing
                          // here ever removes it. It is added before the get, so the service is
                          // already watched while it is being built.
                          container->listen<T>(def, [](std::shared_ptr<T>, std::exception_ptr) {});
                          co_await container->get(def);
                      }};
}
}  // namespace

const ServiceDef<DiscoveryPlatform>& discoveryPlatformProvider() {
    static const ServiceDef<DiscoveryPlatform> def(
        "discoveryPlatform", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<DiscoveryPlatform>> {
            co_return std::make_shared<DiscoveryPlatform>();
        });
    return def;
}

void useDiscoveryPlatform(ServiceContainer& container, DiscoveryPlatform platform) {
    // Puts a finished value under the same definition, so the services that watch the platform
    // need not know whether it is the default or a supplied one.
    container.provide(discoveryPlatformProvider(),
                      std::make_shared<DiscoveryPlatform>(std::move(platform)));
}

// Discovery reads the LAN server instead of watching it: a failed restart of the LAN server
// must not take the running announcements down with it. Configuration reloads rebuild both
// through the configuration, network changes through the restart cycle.
const ServiceDef<MdnsBroadcaster>& mdnsBroadcasterProvider() {
    static const ServiceDef<MdnsBroadcaster> def(
        "mdnsBroadcaster",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<MdnsBroadcaster>> {
            auto config = co_await scope.watch(serverConfigProvider());
            auto platform = co_await scope.watch(discoveryPlatformProvider());
            auto controller = co_await scope.read(restServerControllerProvider());
            auto broadcaster = std::make_shared<MdnsBroadcaster>(
                platform->registrar, platform->timers, config->deviceId, config->branchId,
                controller->port());
            // Registered before start() is awaited, so the stop is already arranged while the
            // registration is still under way.
            scope.onDispose([broadcaster] { stopDetached(broadcaster); });
            co_await broadcaster->start();
            co_return broadcaster;
        });
    return def;
}

const ServiceDef<UdpDiscoveryResponder>& udpDiscoveryResponderProvider() {
    static const ServiceDef<UdpDiscoveryResponder> def(
        "udpDiscoveryResponder",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<UdpDiscoveryResponder>> {
            auto config = co_await scope.watch(serverConfigProvider());
            auto platform = co_await scope.watch(discoveryPlatformProvider());
            auto controller = co_await scope.read(restServerControllerProvider());
            // The port is copied from the controller here, as for the broadcaster; the responder
            // does not follow the controller afterwards.
            auto responder = std::make_shared<UdpDiscoveryResponder>(
                controller->port(), config->host, config->deviceId, config->branchId,
                platform->udp);
            scope.onDispose([responder] { responder->stop(); });
            responder->start();
            co_return responder;
        });
    return def;
}

const ServiceDef<NetworkChangeWatcher>& networkChangeWatcherProvider() {
    static const ServiceDef<NetworkChangeWatcher> def(
        "networkChangeWatcher",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<NetworkChangeWatcher>> {
            // The value is dropped: the read only makes the watcher wait until the LAN server's
            // controller has been built.
            co_await scope.read(restServerControllerProvider());
            auto platform = co_await scope.watch(discoveryPlatformProvider());
            // The container owns the watcher, so it outlives every cycle the watcher starts.
            ServiceContainer* container = &scope.container();
            auto watcher = std::make_shared<NetworkChangeWatcher>(
                platform->monitor, [container] { return restartLanServerAndDiscovery(container); },
                platform->timers);
            scope.onDispose([watcher] { watcher->stop(); });
            co_await watcher->start();
            co_return watcher;
        });
    return def;
}

// The order matters: both discovery services read the controller's port while being built, so the
// LAN server must be bound again before they are. Errors end here, so the watcher that called this
// gets a normal completion either way.
QCoro::Task<void> restartLanServerAndDiscovery(ServiceContainer* container) {
    kDiscoveryProvidersLog.info("network changed — restarting REST + mDNS + UDP");
    try {
        co_await RestServerController::restart(*container);
        // A throw from the restart above skips both invalidations and leaves the running
        // announcements in place. Past this point both are marked for rebuilding before either is
        // awaited.
        container->invalidate(mdnsBroadcasterProvider());
        container->invalidate(udpDiscoveryResponderProvider());
        co_await container->get(mdnsBroadcasterProvider());
        co_await container->get(udpDiscoveryResponderProvider());
        kDiscoveryProvidersLog.info("network restart cycle complete");
    } catch (...) {
        const std::string error = currentExceptionText();
        kDiscoveryProvidersLog.warning("network restart failed: " + error, error);
    }
}

std::vector<WarmUpStep> discoveryWarmUpSteps(ServiceContainer* container) {
    // The watcher comes last, after the two services its restart cycle replaces have had their
    // first build.
    return {discoveryStep(container, "mdnsBroadcaster", mdnsBroadcasterProvider()),
            discoveryStep(container, "udpDiscoveryResponder", udpDiscoveryResponderProvider()),
            discoveryStep(container, "networkChangeWatcher", networkChangeWatcherProvider())};
}

QCoro::Task<void> warmUpDiscovery(ServiceContainer* container) {
    co_await WarmUp::run(discoveryWarmUpSteps(container), {});
}

}  // namespace kelmor
