// The Linux connectivity monitor: the active connection kinds read from the machine's network
// interfaces, read again whenever the kernel reports a change of links or addresses (a netlink
// socket watched by the event loop; where none can be opened, every few seconds).
#pragma once

#include "platform/connectivity_monitor.h"

#include <QNetworkInterface>

#include <map>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace kelmor {

// What decides the kind of one interface.
struct InterfaceFacts {
    std::string name;
    QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
    bool up = false;  // up and running
    bool loopback = false;
    bool wireless = false;         // the kernel lists it as wireless
    bool routableAddress = false;  // has an address other than a link-local one
};

// The kinds of the interfaces that carry traffic (up, not loopback, with a routable address),
// each kind once, in interface order; {"none"} when there is none.
std::vector<std::string> connectionKinds(const std::vector<InterfaceFacts>& interfaces);
// The facts of the machine's interfaces now.
std::vector<InterfaceFacts> machineInterfaces();

class LinuxConnectivityMonitor final : public ConnectivityMonitor {
public:
    LinuxConnectivityMonitor();
    ~LinuxConnectivityMonitor() override;
    LinuxConnectivityMonitor(const LinuxConnectivityMonitor&) = delete;
    LinuxConnectivityMonitor& operator=(const LinuxConnectivityMonitor&) = delete;

    QCoro::Task<std::vector<std::string>> check() override;
    SubscriptionId subscribe(KindsListener onKinds, ErrorListener onError) override;
    void unsubscribe(SubscriptionId id) override;

    // True when the kernel's reports are followed, false when it falls back to polling.
    bool followsKernelReports() const { return netlinkFd_ >= 0; }

private:
    void startWatching();
    void stopWatching();
    void onNetlinkReadable();
    void recheck();

    struct Listener {
        KindsListener onKinds;
        ErrorListener onError;
    };
    std::map<SubscriptionId, Listener> listeners_;
    SubscriptionId nextId_ = 1;
    std::vector<std::string> last_;
    int netlinkFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> pollTimer_;
};

}  // namespace kelmor
