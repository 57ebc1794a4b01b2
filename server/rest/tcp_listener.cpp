#include "server/rest/tcp_listener.h"

#include "core/utils/logger.h"
#include "server/rest/http_connection.h"

#include <QTcpSocket>

#include <algorithm>

namespace kelmor {

// The sockets die after this object's members: their last notices must not reach it.
TcpListener::~TcpListener() {
    for (const auto& c : connections_) {
        if (c) disconnect(c, nullptr, this, nullptr);
    }
}

std::vector<HttpConnection*> TcpListener::connections() const {
    std::vector<HttpConnection*> out;
    for (const auto& c : connections_) {
        if (c) out.push_back(c.data());
    }
    return out;
}

void TcpListener::incomingConnection(qintptr socketDescriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        socket->deleteLater();
        return;
    }
    if (connectionCount() >= limits_.maxConnections) {
        Logger{"rest.server"}.warning(
            "connection limit (" + std::to_string(limits_.maxConnections) + ") reached; refusing " +
            socket->peerAddress().toString().toStdString());
        socket->write(
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        return;
    }
    auto* connection = new HttpConnection(socket, limits_);
    connections_.emplace_back(connection);
    connect(connection, &HttpConnection::gone, this, [this, connection] {
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [&](const QPointer<HttpConnection>& c) {
                                              return !c || c.data() == connection;
                                          }),
                           connections_.end());
        emit connectionGone();
    });
    addPendingConnection(socket);
}

}  // namespace kelmor
