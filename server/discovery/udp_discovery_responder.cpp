/*
 * Answers discovery datagrams over one IPv4 UDP socket. start() takes a snapshot of the local
 * addresses and binds; readyRead then drives readPending(), which passes each valid datagram to
 * replyFor() and sends back what it returns. replyFor() filters by text, sender network and rate,
 * in that order, then answerAddress() chooses the host for the URL, scoring the snapshot against
 * the sender unless the server is bound to one address. The snapshot is taken only in start(), so
 * a changed network shows up after stop() and start().
 */
#include "server/discovery/udp_discovery_responder.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "server/discovery/list_text_p.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QStringDecoder>
#include <QUdpSocket>

#include <nlohmann/json.hpp>

#include <charconv>
#include <string_view>

namespace kelmor {

namespace {
const Logger kUdpDiscoveryResponderLog{"udp_discovery"};

// A sender may ask this often: a burst of 5, then 2 a second.
constexpr int kSenderBurst = 5;
constexpr double kSenderPerSecond = 2.0;

std::vector<std::string_view> dotParts(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Needs at least three parts; addressScore() has checked for four before it calls this.
bool isVirtualRange(const std::vector<std::string_view>& ip) {
    if (ip[0] == "192" && ip[1] == "168" && ip[2] == "56") return true;
    if (ip[0] != "172") return false;
    int second = -1;
    // The end check refuses a part that is not a number throughout: "20" parses to 20 and lies
    // within 16 to 31, while "20x" stops early and does not count.
    const auto [end, error] = std::from_chars(ip[1].data(), ip[1].data() + ip[1].size(), second);
    return error == std::errc() && end == ip[1].data() + ip[1].size() && second >= 16 &&
           second <= 31;
}

int addressScore(const std::string& local, const std::vector<std::string_view>& requester) {
    const auto ip = dotParts(local);
    if (ip.size() != 4) return 0;
    if (requester.size() == 4) {
        if (ip[0] == requester[0] && ip[1] == requester[1] && ip[2] == requester[2]) return 100;
        if (ip[0] == requester[0] && ip[1] == requester[1]) return 80;
    }
    if (isVirtualRange(ip)) return 10;
    if (ip[0] == "192" && ip[1] == "168") return 60;
    if (ip[0] == "10") return 55;
    return 30;
}

bool isAnyAddress(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "::";
}

std::string urlHost(const std::string& address) {
    // A URL needs brackets round an IPv6 host, or its colons would run into the port: "fd00::1"
    // becomes "[fd00::1]".
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

QHostAddress plain(const QHostAddress& address) {
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : address;
}
}  // namespace

std::string pickReachableAddress(const std::vector<std::string>& localAddresses,
                                 const std::string& requesterAddress) {
    const auto requester = dotParts(requesterAddress);
    std::string best;
    // Starts below the lowest score, so an address scoring 0 can still win when nothing better is
    // listed.
    int bestScore = -1;
    for (const std::string& local : localAddresses) {
        const int score = addressScore(local, requester);
        if (score > bestScore) {
            best = local;
            bestScore = score;
        }
    }
    return best;
}

bool isLocalNetworkSender(const QHostAddress& address) {
    const QHostAddress a = plain(address);
    if (a.isLoopback() || a.isLinkLocal()) return true;
    static const std::pair<QHostAddress, int> kPrivate[] = {
        QHostAddress::parseSubnet("10.0.0.0/8"),
        QHostAddress::parseSubnet("172.16.0.0/12"),
        QHostAddress::parseSubnet("192.168.0.0/16"),
        QHostAddress::parseSubnet("fc00::/7"),
    };
    for (const auto& subnet : kPrivate) {
        if (a.isInSubnet(subnet)) return true;
    }
    return false;
}

std::vector<std::string> machineAddresses() {
    std::vector<std::string> out;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.isNull() || ip.isLoopback() || ip.isLinkLocal()) continue;
            out.push_back(ip.toString().toStdString());
        }
    }
    return out;
}

// perSender_ is built from options_.clock, not from the moved-from parameter, so options_ must
// stay declared before perSender_ in the class.
UdpDiscoveryResponder::UdpDiscoveryResponder(int serverPort, std::string serverHost,
                                             std::string deviceId,
                                             std::optional<std::string> branchId,
                                             UdpDiscoveryOptions options)
    : serverPort_(serverPort), serverHost_(std::move(serverHost)), deviceId_(std::move(deviceId)),
      branchId_(std::move(branchId)), options_(std::move(options)),
      perSender_(kSenderBurst, kSenderPerSecond, options_.clock) {}

UdpDiscoveryResponder::~UdpDiscoveryResponder() {
    stop();
}

bool UdpDiscoveryResponder::isBound() const {
    return socket_ != nullptr;
}

quint16 UdpDiscoveryResponder::boundPort() const {
    return socket_ ? socket_->localPort() : 0;
}

void UdpDiscoveryResponder::start() {
    assertOnEventLoop();
    if (socket_) return;
    try {
        // A failed listing does not prevent binding. The list then keeps its earlier content,
        // which is empty on a first start.
        localAddresses_ = options_.localAddresses();
    } catch (...) {
        kUdpDiscoveryResponderLog.fine("listing the network interfaces failed: " +
                                       currentExceptionText());
    }
    auto socket = std::make_unique<QUdpSocket>();
    // Not shared: a second program on the port must make this fail, not split the requests.
    if (!socket->bind(QHostAddress::AnyIPv4, options_.port, QAbstractSocket::DontShareAddress)) {
        const std::string error = socket->errorString().toStdString();
        kUdpDiscoveryResponderLog.warning("UDP discovery bind failed: " + error, error);
        return;
    }
    QUdpSocket* raw = socket.get();
    // The handler captures this; the destructor's stop() destroys the socket and the connection
    // with it, so the handler does not outlive the responder.
    QObject::connect(raw, &QUdpSocket::readyRead, raw, [this] {
        guardedCall(kUdpDiscoveryResponderLog, "handling a discovery datagram",
                    [this] { readPending(); });
    });
    QObject::connect(raw, &QAbstractSocket::errorOccurred, raw,
                     [raw](QAbstractSocket::SocketError) {
                         const std::string error = raw->errorString().toStdString();
                         kUdpDiscoveryResponderLog.warning("udp socket error: " + error, error);
                     });
    socket_ = std::move(socket);
    kUdpDiscoveryResponderLog.info("UDP discovery listening on :" + std::to_string(boundPort()) +
                                   ", local IPs=" + listText(localAddresses_));
}

void UdpDiscoveryResponder::stop() {
    if (!socket_) return;
    // The handlers are cut off first, so closing the socket does not call back into the responder.
    socket_->disconnect();
    socket_->close();
    socket_.reset();
}

void UdpDiscoveryResponder::readPending() {
    // One readyRead may stand for several datagrams, and Qt does not signal again while one is
    // left unread, so the queue is drained here.
    while (socket_ && socket_->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_->receiveDatagram();
        if (!datagram.isValid()) return;
        const QHostAddress sender = plain(datagram.senderAddress());
        const auto reply = replyFor(datagram.data(), sender);
        if (!reply) continue;
        const std::string to =
            sender.toString().toStdString() + ":" + std::to_string(datagram.senderPort());
        if (socket_->writeDatagram(*reply, sender, static_cast<quint16>(datagram.senderPort())) <
            0) {
            kUdpDiscoveryResponderLog.fine("udp send failed: " +
                                           socket_->errorString().toStdString());
            continue;
        }
        kUdpDiscoveryResponderLog.fine("udp discover reply -> " + to);
    }
}

std::optional<std::string> UdpDiscoveryResponder::answerAddress(const QHostAddress& sender) const {
    // A server bound to one address is reachable there only.
    if (!isAnyAddress(serverHost_)) return serverHost_;
    std::string address = pickReachableAddress(localAddresses_, sender.toString().toStdString());
    if (!address.empty()) return address;
    // With no address listed, only a sender on this machine can be served, through the loopback
    // address of its own protocol.
    if (sender.isLoopback())
        return sender.protocol() == QHostAddress::IPv6Protocol ? "::1" : "127.0.0.1";
    return std::nullopt;
}

std::optional<QByteArray> UdpDiscoveryResponder::replyFor(const QByteArray& payload,
                                                          const QHostAddress& sender) {
    assertOnEventLoop();
    // Stateless makes a sequence cut off at the end of the payload an error, instead of holding it
    // for a next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(payload);
    // White space around the request is accepted, so "KELMOR-DISCOVER" with a line break after it
    // passes; the case must match.
    if (utf8.hasError() || text.trimmed() != QLatin1String(kRequest)) return std::nullopt;
    const QHostAddress from = plain(sender);
    if (!isLocalNetworkSender(from)) return std::nullopt;
    // Consumed after the text and network checks, so stray datagrams do not use up a sender's
    // allowance. The key has no port: sockets sending from one address share it.
    if (!perSender_.tryConsume(from.toString().toStdString())) return std::nullopt;
    const auto address = answerAddress(from);
    if (!address) return std::nullopt;

    nlohmann::ordered_json body;
    body["baseUrl"] = "http://" + urlHost(*address) + ":" + std::to_string(serverPort_);
    body["deviceId"] = deviceId_;
    if (branchId_) body["branchId"] = *branchId_;
    body["apiBase"] = kApiBase;
    return QByteArray::fromStdString(body.dump());
}

}  // namespace kelmor
