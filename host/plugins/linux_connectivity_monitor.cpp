/*
 * Reduces the machine's network interfaces to a list of connection kinds and tells subscribers
 * when that list changes. The first subscription records a baseline and starts one watch shared by
 * all listeners, a netlink socket or else a timer; removing the last subscription ends it. Both
 * sources lead to the same recheck, which reads the interfaces afresh and calls listeners only
 * when the result differs from the stored one. A one-off check takes the same reading but leaves
 * that stored state alone.
 */
#include "host/plugins/linux_connectivity_monitor.h"

#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelmor {

namespace {
constexpr int kPollIntervalMs = 5000;

// The wireless flag outranks the type, so an interface typed Ethernet but listed as wireless
// counts as Wi-Fi. An Ethernet-typed wwan0 gives kMobile, while eth0 gives kEthernet.
const char* kindOf(const InterfaceFacts& i) {
    namespace k = connection_kinds;
    if (i.wireless) return k::kWifi;
    switch (i.type) {
        case QNetworkInterface::Ieee80211: return k::kWifi;
        case QNetworkInterface::Ethernet:
            return i.name.starts_with("wwan") ? k::kMobile : k::kEthernet;
        case QNetworkInterface::Ppp:
        case QNetworkInterface::Virtual: return k::kVpn;
        case QNetworkInterface::Phonet: return k::kMobile;
        default: return k::kOther;
    }
}

int openNetlink() {
    // Non-blocking, because onNetlinkReadable reads until nothing is left; a blocking socket would
    // hang the event loop on that last read.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

std::vector<std::string> connectionKinds(const std::vector<InterfaceFacts>& interfaces) {
    std::vector<std::string> kinds;
    for (const InterfaceFacts& i : interfaces) {
        if (!i.up || i.loopback || !i.routableAddress) continue;
        const std::string kind = kindOf(i);
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    }
    if (kinds.empty()) kinds.push_back(connection_kinds::kNone);
    return kinds;
}

std::vector<InterfaceFacts> machineInterfaces() {
    std::vector<InterfaceFacts> out;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        InterfaceFacts facts;
        facts.name = interface.name().toStdString();
        facts.type = interface.type();
        const auto flags = interface.flags();
        facts.up =
            flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning);
        facts.loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
        facts.wireless = QFileInfo::exists("/sys/class/net/" + interface.name() + "/wireless");
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            if (!entry.ip().isNull() && !entry.ip().isLinkLocal()) facts.routableAddress = true;
        }
        out.push_back(std::move(facts));
    }
    return out;
}

LinuxConnectivityMonitor::LinuxConnectivityMonitor() = default;

LinuxConnectivityMonitor::~LinuxConnectivityMonitor() {
    stopWatching();
}

QCoro::Task<std::vector<std::string>> LinuxConnectivityMonitor::check() {
    co_return connectionKinds(machineInterfaces());
}

// The new listener is not told the current kinds, only later changes; check() gives the starting
// state.
ConnectivityMonitor::SubscriptionId LinuxConnectivityMonitor::subscribe(KindsListener onKinds,
                                                                        ErrorListener onError) {
    if (listeners_.empty()) startWatching();
    const SubscriptionId id = nextId_++;
    listeners_.emplace(id, Listener{std::move(onKinds), std::move(onError)});
    return id;
}

void LinuxConnectivityMonitor::unsubscribe(SubscriptionId id) {
    listeners_.erase(id);
    if (listeners_.empty()) stopWatching();
}

void LinuxConnectivityMonitor::startWatching() {
    last_ = connectionKinds(machineInterfaces());
    netlinkFd_ = openNetlink();
    if (netlinkFd_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(netlinkFd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                         [this] { onNetlinkReadable(); });
        return;
    }
    pollTimer_ = std::make_unique<QTimer>();
    QObject::connect(pollTimer_.get(), &QTimer::timeout, pollTimer_.get(), [this] { recheck(); });
    pollTimer_->start(kPollIntervalMs);
}

void LinuxConnectivityMonitor::stopWatching() {
    // The notifier must go before its descriptor is closed, or it would watch a number the system
    // may hand to another file.
    notifier_.reset();
    pollTimer_.reset();
    if (netlinkFd_ >= 0) ::close(netlinkFd_);
    // Resetting to -1 makes a repeated stop harmless, as when the destructor follows the last
    // unsubscribe.
    netlinkFd_ = -1;
}

// The messages only say that something changed; the interfaces are read again as a whole.
void LinuxConnectivityMonitor::onNetlinkReadable() {
    // The content is never parsed, so a message cut off at the buffer's size does no harm.
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(netlinkFd_, buffer, sizeof buffer, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            // Reports were lost; reading the interfaces again makes up for them.
            continue;
        }
        // EAGAIN is the normal end of the queue; other errors go to the listeners, and the
        // interfaces are still rechecked afterwards.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const std::string error = std::string("netlink: ") + std::strerror(errno);
            for (auto& [id, l] : std::map(listeners_)) {
                if (l.onError) l.onError(error);
            }
        }
        break;
    }
    recheck();
}

void LinuxConnectivityMonitor::recheck() {
    std::vector<std::string> kinds = connectionKinds(machineInterfaces());
    // One change often brings several reports; those that leave the kinds equal stop here. The
    // comparison includes order, so the same kinds in another order count as a change.
    if (kinds == last_) return;
    last_ = kinds;
    // Iterating over a copy keeps the loop valid when a callback subscribes or unsubscribes.
    for (auto& [id, l] : std::map(listeners_)) {
        if (l.onKinds) l.onKinds(kinds);
    }
}

}  // namespace kelmor
