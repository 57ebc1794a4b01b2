// One signal for everything a socket can do next (data in, data out, a state change, an
// error), so that a coroutine can wait for "something happened" with one deadline and then
// look at the socket's state.
#pragma once

#include <QAbstractSocket>
#include <QObject>

namespace kelmor {

class SocketWake : public QObject {
    Q_OBJECT
public:
    explicit SocketWake(QAbstractSocket* socket) {
        connect(socket, &QAbstractSocket::readyRead, this, &SocketWake::woke);
        connect(socket, &QAbstractSocket::readChannelFinished, this, &SocketWake::woke);
        connect(socket, &QAbstractSocket::stateChanged, this, &SocketWake::woke);
        connect(socket, &QAbstractSocket::errorOccurred, this, &SocketWake::woke);
        connect(socket, &QAbstractSocket::bytesWritten, this, [this](qint64 n) {
            written_ += n;
            emit woke();
        });
    }

    // Bytes handed to the system so far.
    qint64 written() const { return written_; }

signals:
    void woke();

private:
    qint64 written_ = 0;
};

}  // namespace kelmor
