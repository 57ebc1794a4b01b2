/*
 * Collects each loopback connection's bytes in its own buffer until takeFakeRequest yields a
 * request, then hands that to the handler with a guarded socket. The sockets are children of the
 * server, which is how they are found for resetting. Qt signals drive it, so an event loop must
 * run.
 */
#include "tests/support/one_request_listener.h"

#include <QByteArray>
#include <QHostAddress>

#include <memory>
#include <optional>
#include <stdexcept>

namespace kelmor::test {

OneRequestListener::OneRequestListener(const std::string& who, quint16 port, Handler handler)
    : handler_(std::move(handler)) {
    // Comes before listen(), which would fail while a stopped listener of this process still has
    // the port bound.
    PortHold::handOver(port);
    if (!server_.listen(QHostAddress::LocalHost, port)) {
        throw std::runtime_error(who + " cannot listen: " + server_.errorString().toStdString());
    }
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { accept(); });
}

OneRequestListener::~OneRequestListener() {
    dropConnections();
}

void OneRequestListener::dropConnections() {
    // The disconnected signal only queues deletion through deleteLater, so the list stays valid
    // during the walk.
    for (QTcpSocket* s : server_.findChildren<QTcpSocket*>())
        s->abort();
}

void OneRequestListener::stop() {
    // Read before close(), after which serverPort() is 0 and hold() would do nothing.
    const quint16 held = server_.serverPort();
    server_.close();
    dropConnections();
    portHold_.hold(held);
}

void OneRequestListener::accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        const QPointer<QTcpSocket> guard(socket);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, guard, buffer] {
            if (!guard) return;
            *buffer += guard->readAll();
            std::optional<FakeRequest> request;
            try {
                request = takeFakeRequest(*buffer);
            } catch (const std::exception&) {
                guard->abort();
                return;
            }
            // The buffer keeps a partial request for the next readyRead.
            if (!request) return;
            // This slot goes with the disconnect, so nothing it captured is used afterwards.
            OneRequestListener* self = this;
            const QPointer<QTcpSocket> peer = guard;
            QObject::disconnect(peer, &QTcpSocket::readyRead, nullptr, nullptr);
            self->handler_(peer, std::move(*request));
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

}  // namespace kelmor::test
