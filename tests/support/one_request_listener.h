// The loopback HTTP listener of the fake fiscal modules: one request per connection, read whole
// (what follows it is not read); a connection whose request cannot be parsed is reset. Stopping
// keeps the port bound but not listening (PortHold), so that nothing else answers on it.
#pragma once

#include "tests/support/fake_cloud.h"
#include "tests/support/port_hold.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <string>

namespace kelmor::test {

class OneRequestListener {
public:
    // The handler answers on the socket (or not at all); the socket may be gone by the time it
    // answers.
    using Handler = std::function<void(const QPointer<QTcpSocket>& socket, FakeRequest request)>;

    // Listens on 127.0.0.1 (0: a free port); throws std::runtime_error naming `who` when it
    // cannot.
    OneRequestListener(const std::string& who, quint16 port, Handler handler);
    ~OneRequestListener();
    OneRequestListener(const OneRequestListener&) = delete;
    OneRequestListener& operator=(const OneRequestListener&) = delete;

    quint16 port() const { return server_.serverPort(); }
    // The context of timers that must not outlive the listener.
    QObject* context() { return &server_; }
    // Resets every open connection.
    void dropConnections();
    // Stops listening, drops every connection and keeps the port.
    void stop();

private:
    void accept();

    Handler handler_;
    QTcpServer server_;
    PortHold portHold_;
};

}  // namespace kelmor::test
