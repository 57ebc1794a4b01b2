/*
 * Sends one byte array per call over a fresh TCP socket, in a coroutine that passes through
 * connecting, flushing and closing. Each of the three phases has its own deadline, and its loop
 * looks at the socket's state again after every wake-up instead of relying on the awaited result.
 * A phase that fails aborts the socket and then throws. The second argument of the exception is
 * true for these network failures and false for a bad port, which is refused before a socket
 * exists.
 */
#include "printing/src/transport/tcp_print_transport.h"

#include <QCoroAbstractSocket>
#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QTcpSocket>

#include <utility>

namespace kelmor {

using namespace std::chrono_literals;

namespace {

// Gives 0 once the deadline has passed, which the `left <= 0ms` checks turn into a timeout.
std::chrono::milliseconds remaining(const QDeadlineTimer& deadline) {
    return std::chrono::milliseconds(deadline.remainingTime());
}

bool isConnecting(const QTcpSocket& socket) {
    return socket.state() == QAbstractSocket::HostLookupState ||
           socket.state() == QAbstractSocket::ConnectingState;
}

}  // namespace

TcpPrintTransport::TcpPrintTransport(std::string host, std::int64_t port,
                                     std::chrono::milliseconds connectTimeout,
                                     std::chrono::milliseconds writeTimeout)
    : host_(std::move(host)), port_(port), connectTimeout_(connectTimeout),
      writeTimeout_(writeTimeout) {}

QCoro::Task<void> TcpPrintTransport::send(QByteArray bytes) {
    const std::string endpoint = host_ + ":" + std::to_string(port_);
    const auto failed = [&endpoint](const std::string& reason) {
        return PrintTransportException("TCP send to " + endpoint + " failed: " + reason, true);
    };
    const auto hung = [&endpoint] {
        return PrintTransportException(
            "Printer " + endpoint + " javob bermadi (band yoki osilib qolgan)", true);
    };
    // A wrapped port number would reach another service on the host.
    if (port_ < 1 || port_ > 65535) {
        throw PrintTransportException("TCP send to " + endpoint + " failed: invalid port", false);
    }

    // Lives in the coroutine frame, so it survives each co_await and is destroyed when send ends.
    QTcpSocket socket;
    const QDeadlineTimer connectDeadline(connectTimeout_);
    socket.connectToHost(QString::fromStdString(host_), static_cast<quint16>(port_));
    // Waits on the state rather than on "connected", so that a refusal ends the wait at once.
    while (isConnecting(socket)) {
        const auto left = remaining(connectDeadline);
        if (left <= 0ms) break;
        co_await qCoro(&socket, &QAbstractSocket::stateChanged, left);
    }
    if (socket.state() != QAbstractSocket::ConnectedState) {
        // Read before abort(), which resets the state and would make a timeout look like a socket
        // error.
        const bool timedOut = isConnecting(socket);
        const std::string reason = timedOut ? "connection timed out after " +
                                                  std::to_string(connectTimeout_.count()) + " ms"
                                            : socket.errorString().toStdString();
        socket.abort();
        throw failed(reason);
    }

    // Only queues the bytes; they go out while the loop below waits.
    socket.write(bytes);
    const QDeadlineTimer flushDeadline(writeTimeout_);
    while (socket.state() == QAbstractSocket::ConnectedState && socket.bytesToWrite() > 0) {
        const auto left = remaining(flushDeadline);
        if (left <= 0ms) {
            socket.abort();
            throw hung();
        }
        co_await qCoro(socket).waitForBytesWritten(left);
    }
    // A write error aborts the socket, which also empties its buffer: only the state tells
    // that the bytes did not go out.
    if (socket.state() != QAbstractSocket::ConnectedState) {
        const std::string reason = socket.errorString().toStdString();
        socket.abort();
        throw failed(reason);
    }

    // A new deadline, so flush and close together may take up to twice writeTimeout_.
    const QDeadlineTimer closeDeadline(writeTimeout_);
    socket.disconnectFromHost();
    while (socket.state() != QAbstractSocket::UnconnectedState) {
        const auto left = remaining(closeDeadline);
        if (left <= 0ms) {
            socket.abort();
            throw hung();
        }
        co_await qCoro(&socket, &QAbstractSocket::stateChanged, left);
    }
}

}  // namespace kelmor
