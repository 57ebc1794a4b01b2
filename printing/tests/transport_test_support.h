// Shared by the transport tests: the PrintTransportException a send fails with, and a port
// nothing listens on.
#pragma once

#include "printing/src/transport/print_transport.h"
#include "tests/support/event_loop.h"

#include <QHostAddress>
#include <QTcpServer>

#include <optional>
#include <utility>

namespace kelmor::test {

// The failure of one send run on the event loop, or nothing when it succeeded.
inline std::optional<PrintTransportException> sendError(PrintTransport& transport,
                                                        QByteArray bytes) {
    try {
        runTask(transport.send(std::move(bytes)), 20000);
    } catch (const PrintTransportException& e) {
        return e;
    }
    return std::nullopt;
}

// A port nothing listens on: taken from the system, then given back.
inline quint16 closedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

}  // namespace kelmor::test
