// LAN discovery as services of the container: the mDNS registration and the UDP responder,
// both rebuilt with every configuration reload and after every network change, and the network
// change watcher that restarts the LAN server and both of them.
#pragma once

#include "core/utils/timer_source.h"
#include "server/bootstrap/service_container.h"
#include "server/discovery/mdns_broadcaster.h"
#include "server/discovery/network_change_watcher.h"
#include "server/discovery/udp_discovery_responder.h"

#include <memory>
#include <vector>

namespace kelmor {

class ConnectivityMonitor;
class ZeroconfRegistrar;

// What discovery takes from the platform; tests hand in fakes the same way.
struct DiscoveryPlatform {
    std::shared_ptr<ZeroconfRegistrar> registrar;  // null: every registration fails (and retries)
    std::shared_ptr<ConnectivityMonitor> monitor;  // null: no restarts on network changes
    std::shared_ptr<const TimerSource> timers =
        std::shared_ptr<const TimerSource>(std::shared_ptr<const TimerSource>{}, &qtTimers());
    UdpDiscoveryOptions udp;
};

// Default: no registrar and no monitor, the event loop's timers, UDP port 8021.
const ServiceDef<DiscoveryPlatform>& discoveryPlatformProvider();
// Call before discovery is first used.
void useDiscoveryPlatform(ServiceContainer& container, DiscoveryPlatform platform);

// Registered (or retrying) for the running LAN server's port; withdrawn when disposed.
const ServiceDef<MdnsBroadcaster>& mdnsBroadcasterProvider();
// Bound on the discovery port (or unbound after a logged bind failure); closed when disposed.
const ServiceDef<UdpDiscoveryResponder>& udpDiscoveryResponderProvider();
// Built once the LAN server runs; not rebuilt by configuration reloads.
const ServiceDef<NetworkChangeWatcher>& networkChangeWatcherProvider();

// The restart after a network change: the LAN server is bound again, then the mDNS registration
// and the UDP responder are built again for it. A failure is logged; what was not rebuilt yet
// stays as it was.
QCoro::Task<void> restartLanServerAndDiscovery(ServiceContainer* container);

struct WarmUpStep;
// The start-up steps "mdnsBroadcaster", "udpDiscoveryResponder" and "networkChangeWatcher": each
// puts its service under a standing watch (rebuilt at once whenever it was disposed) and awaits
// it.
std::vector<WarmUpStep> discoveryWarmUpSteps(ServiceContainer* container);
// The three steps run one after the other; a failing step is logged and the next one runs.
QCoro::Task<void> warmUpDiscovery(ServiceContainer* container);

}  // namespace kelmor
