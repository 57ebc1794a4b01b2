// A network printer on a loopback port for transport and dispatcher tests. By default it
// reads every connection to its end and keeps the bytes of each, one entry per connection. A
// silent printer accepts connections and never reads them, with a small receive buffer, as a
// printer that is jammed or out of paper does: a large enough write then stalls. A hanging-up
// printer closes every connection at once without reading.
#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace kelmor::test {

class FakeTcpPrinter : public QTcpServer {
public:
    enum class Mode { reading, silent, hangingUp };

    // Port 0 takes any free port.
    explicit FakeTcpPrinter(Mode mode = Mode::reading, quint16 port = 0) : mode_(mode) {
        listen(QHostAddress::LocalHost, port);
        if (mode_ == Mode::silent) {
            // Accepted connections inherit the listener's buffer size.
            const int size = 4096;
            ::setsockopt(static_cast<int>(socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &size,
                         sizeof size);
        }
    }

    ~FakeTcpPrinter() override {
        for (const qintptr fd : silentConnections_)
            ::close(static_cast<int>(fd));
    }

    quint16 port() const { return serverPort(); }

    // The bytes of every connection that has ended, in the order they ended.
    const std::vector<QByteArray>& received() const { return received_; }
    int acceptedCount() const { return accepted_; }

protected:
    void incomingConnection(qintptr descriptor) override {
        ++accepted_;
        if (mode_ == Mode::silent) {
            silentConnections_.push_back(descriptor);
            return;
        }
        if (mode_ == Mode::hangingUp) {
            ::close(static_cast<int>(descriptor));
            return;
        }
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket,
                [socket, buffer] { buffer->append(socket->readAll()); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            received_.push_back(*buffer);
            socket->deleteLater();
        });
    }

private:
    Mode mode_;
    int accepted_ = 0;
    std::vector<qintptr> silentConnections_;
    std::vector<QByteArray> received_;
};

}  // namespace kelmor::test
