// Answers a terminal's "KELMOR-DISCOVER" broadcast on UDP port 8021 with the LAN server's base
// URL, device id, branch id and API base path. The base URL carries the server address most
// likely reachable from the terminal. Only senders on loopback, private and link-local
// addresses get an answer, and each sender only a few a second, so the responder cannot be used
// to reflect traffic at hosts elsewhere. Lives on the event-loop thread.
#pragma once

#include "server/core/services/monotonic_clock.h"
#include "server/core/services/rate_limiter.h"

#include <QByteArray>
#include <QHostAddress>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QUdpSocket;

namespace kelmor {

// The local address with the best score against the requester (same /24: 100, same /16: 80,
// a virtual machine or container range: 10, 192.168/16: 60, 10/8: 55, other IPv4: 30, IPv6:
// 0); the first listed wins a tie. Empty when there are no local addresses.
std::string pickReachableAddress(const std::vector<std::string>& localAddresses,
                                 const std::string& requesterAddress);

// Loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local.
bool isLocalNetworkSender(const QHostAddress& address);

// The machine's interface addresses, loopback and link-local left out, in the platform's order.
std::vector<std::string> machineAddresses();

struct UdpDiscoveryOptions {
    static constexpr quint16 kDefaultPort = 8021;
    quint16 port = kDefaultPort;  // 0: any free port (tests)
    // Lists the local addresses at start; throws when the platform cannot list them.
    std::function<std::vector<std::string>()> localAddresses = machineAddresses;
    MonotonicClock clock = steadyMicros;
};

class UdpDiscoveryResponder {
public:
    static constexpr const char* kRequest = "KELMOR-DISCOVER";
    static constexpr const char* kApiBase = "/api/v1/pos";

    // serverHost is the address the LAN server is bound to ("0.0.0.0" or "::": all of them).
    UdpDiscoveryResponder(int serverPort, std::string serverHost, std::string deviceId,
                          std::optional<std::string> branchId, UdpDiscoveryOptions options = {});
    ~UdpDiscoveryResponder();
    UdpDiscoveryResponder(const UdpDiscoveryResponder&) = delete;
    UdpDiscoveryResponder& operator=(const UdpDiscoveryResponder&) = delete;

    // Learns the local addresses and binds; a bind failure is logged and leaves it unbound.
    // Nothing to do when bound.
    void start();
    void stop();

    bool isBound() const;
    quint16 boundPort() const;
    const std::vector<std::string>& localAddresses() const { return localAddresses_; }

    // The answer to one datagram from the sender, none when it gets none (not the request, a
    // sender outside the local network, over its rate, or no address to offer).
    std::optional<QByteArray> replyFor(const QByteArray& payload, const QHostAddress& sender);

private:
    void readPending();
    std::optional<std::string> answerAddress(const QHostAddress& sender) const;

    const int serverPort_;
    const std::string serverHost_;
    const std::string deviceId_;
    const std::optional<std::string> branchId_;
    UdpDiscoveryOptions options_;
    RateLimiter perSender_;
    std::vector<std::string> localAddresses_;
    std::unique_ptr<QUdpSocket> socket_;
};

}  // namespace kelmor
