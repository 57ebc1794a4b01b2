#include "server/rest/tcp_listener.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/rest/http_connection.h"

#include <QTcpSocket>

#include <algorithm>

namespace kelmor {

namespace {
const Logger kTcpListenerLog{"rest.server"};
}  // namespace

QHostAddress unmappedAddress(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

// The sockets die after this object's members: their last notices must not reach it.
TcpListener::~TcpListener() {
    for (const Open& open : connections_) {
        if (open.connection) disconnect(open.connection, nullptr, this, nullptr);
    }
}

std::vector<HttpConnection*> TcpListener::connections() const {
    std::vector<HttpConnection*> out;
    for (const Open& open : connections_) {
        if (open.connection) out.push_back(open.connection.data());
    }
    return out;
}

void TcpListener::incomingConnection(qintptr socketDescriptor) {
    guardedCall(kTcpListenerLog, "accepting a connection",
                [this, socketDescriptor] { accept(socketDescriptor); });
}

bool TcpListener::peerAtCap(const QHostAddress& peer) const {
    if (peer.isLoopback()) return false;
    const auto fromPeer = std::count_if(connections_.begin(), connections_.end(),
                                        [&](const Open& open) { return open.peer == peer; }) +
                          std::count_if(upgraded_.begin(), upgraded_.end(), [&](const Upgraded& u) {
                              return u.socket && u.peer == peer;
                          });
    return fromPeer >= limits_.maxConnectionsPerPeer;
}

void TcpListener::countUpgraded(QTcpSocket* socket) {
    if (!socket) return;
    std::erase_if(upgraded_, [](const Upgraded& u) { return !u.socket; });
    // No slot on the socket: it moves on to other threads, where a call queued back here
    // would outlive it. Ended ones are dropped whenever the list is looked at.
    upgraded_.push_back(
        Upgraded{QPointer<QObject>(socket), unmappedAddress(socket->peerAddress())});
}

// The answer goes out and the connection closes; what the client sent is never read.
void TcpListener::turnAway(QTcpSocket* socket, const char* answer) {
    socket->write(answer);
    socket->disconnectFromHost();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void TcpListener::accept(qintptr socketDescriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        socket->deleteLater();
        return;
    }
    // Answers and WebSocket frames are written whole: Nagle would hold a second small write
    // back until the client's delayed ACK (about 40 ms) instead of sending it.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QHostAddress peer = unmappedAddress(socket->peerAddress());
    if (connectionCount() >= limits_.maxConnections) {
        kTcpListenerLog.warning("connection limit (" + std::to_string(limits_.maxConnections) +
                                ") reached; refusing " + peer.toString().toStdString());
        turnAway(
            socket,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (peerAtCap(peer)) {
        // Once per episode: a host that hammers the port must not flood the log as well.
        if (warnedPeers_.insert(peer.toString()).second) {
            kTcpListenerLog.warning("connection limit per client (" +
                                    std::to_string(limits_.maxConnectionsPerPeer) +
                                    ") reached by " + peer.toString().toStdString() +
                                    "; refusing its further connections");
        }
        turnAway(
            socket,
            "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    auto* connection = new HttpConnection(socket, limits_);
    connections_.push_back(Open{QPointer<HttpConnection>(connection), peer});
    connect(connection, &HttpConnection::gone, this, [this, connection, peer] {
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [&](const Open& open) {
                                              return !open.connection ||
                                                     open.connection.data() == connection;
                                          }),
                           connections_.end());
        warnedPeers_.erase(peer.toString());
        if (countSink_) countSink_(connectionCount());
        emit connectionGone();
    });
    if (countSink_) countSink_(connectionCount());
    addPendingConnection(socket);
}

}  // namespace kelmor
