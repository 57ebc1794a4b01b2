#include "server/main/single_instance_guard.h"

#include "core/utils/logger.h"

#include <QCoroAbstractSocket>
#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

namespace kelmor {

namespace {
using namespace std::chrono_literals;

const Logger kSingleInstanceGuardLog{"single_instance_guard"};

constexpr std::chrono::milliseconds kTimeout = 2s;
// "show" with any white space around it fits easily; a peer that streams more without ending
// the line is not asking us anything and must not make us buffer without bound.
constexpr qsizetype kMaxLineBytes = 4096;

std::chrono::milliseconds remaining(const QDeadlineTimer& deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline.remainingTimeAsDuration());
}

QString decodeUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError()) throw std::runtime_error("the line is not valid UTF-8");
    return text;
}

// The first line of the connection: ended by a line feed, a carriage return (so also CR LF),
// or the end of the stream.
QCoro::Task<QString> readFirstLine(QTcpSocket& socket, std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    QByteArray buffer;
    while (true) {
        buffer += socket.readAll();
        for (qsizetype i = 0; i < buffer.size(); ++i) {
            if (buffer[i] == '\n' || buffer[i] == '\r') co_return decodeUtf8(buffer.left(i));
        }
        if (buffer.size() > kMaxLineBytes) throw std::runtime_error("the line is too long");
        if (socket.state() != QAbstractSocket::ConnectedState) {
            if (socket.bytesAvailable() > 0) continue;
            if (buffer.isEmpty()) throw std::runtime_error("the connection closed before a line");
            co_return decodeUtf8(buffer);
        }
        const auto left = remaining(deadline);
        if (left <= 0ms) throw std::runtime_error("no line within 2 s");
        co_await qCoro(socket).waitForReadyRead(left);
    }
}

// Owns an accepted connection (the server does not, so closing the guard cannot pull a socket
// from under a handler) and closes it in every case.
QCoro::Task<void> serveControlConnection(QTcpSocket* socket, SingleInstanceGuard::ShowAction show) {
    std::string error;
    try {
        const QString line = co_await readFirstLine(*socket, kTimeout);
        if (line.trimmed() == QLatin1String("show")) co_await show();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (!error.empty()) kSingleInstanceGuardLog.fine("control connection error: " + error);
    socket->close();
    socket->deleteLater();
}
}  // namespace

SingleInstanceGuard::SingleInstanceGuard(std::uint16_t port) : port_(port) {}

SingleInstanceGuard::~SingleInstanceGuard() = default;

QCoro::Task<bool> SingleInstanceGuard::acquireOrSignal(ShowAction showAction) {
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress::LocalHost, port_)) {
        if (server->serverError() != QAbstractSocket::AddressInUseError) {
            throw std::runtime_error("cannot bind the control port " + std::to_string(port_) +
                                     ": " + server->errorString().toStdString());
        }
        server.reset();
        outcome_ = co_await signalHolder();
        co_return false;
    }

    QObject::connect(server.get(), &QTcpServer::newConnection, server.get(),
                     [srv = server.get(), showAction = std::move(showAction)]() {
                         while (QTcpSocket* socket = srv->nextPendingConnection()) {
                             socket->setParent(nullptr);
                             serveControlConnection(socket, showAction);
                         }
                     });
    port_ = server->serverPort();
    server_ = std::move(server);
    outcome_ = Outcome::Primary;
    kSingleInstanceGuardLog.info("primary instance \u2014 listening on control port " +
                                 std::to_string(port_));
    co_return true;
}

// Our primary reads the line, runs its show action and closes the connection without ever
// answering. A holder that refuses the connection, fails the write, answers anything, or keeps
// the connection open past the time-out is not an instance of this server.
QCoro::Task<SingleInstanceGuard::Outcome> SingleInstanceGuard::signalHolder() {
    QTcpSocket socket;
    std::string failure;
    // Waits on the state rather than on "connected", so that a refusal ends the wait at once.
    const QDeadlineTimer connectDeadline(kTimeout);
    socket.connectToHost(QHostAddress::LocalHost, port_);
    while (socket.state() == QAbstractSocket::HostLookupState ||
           socket.state() == QAbstractSocket::ConnectingState) {
        const auto left = remaining(connectDeadline);
        if (left <= 0ms) break;
        co_await qCoro(&socket, &QAbstractSocket::stateChanged, left);
    }
    if (socket.state() != QAbstractSocket::ConnectedState) {
        failure = socket.error() == QAbstractSocket::UnknownSocketError
                      ? std::string("no connection within 2 s")
                      : socket.errorString().toStdString();
    } else {
        const QDeadlineTimer deadline(kTimeout);
        socket.write("show\n");
        while (failure.empty() && socket.bytesToWrite() > 0) {
            const auto left = remaining(deadline);
            if (left <= 0ms || !co_await qCoro(socket).waitForBytesWritten(left)) {
                failure = socket.state() == QAbstractSocket::ConnectedState
                              ? std::string("the request was not taken within 2 s")
                              : socket.errorString().toStdString();
            }
        }
        while (failure.empty() && socket.state() == QAbstractSocket::ConnectedState &&
               socket.bytesAvailable() == 0) {
            const auto left = remaining(deadline);
            if (left <= 0ms) {
                failure = "the holder kept the connection open";
                break;
            }
            co_await qCoro(socket).waitForReadyRead(left);
        }
        if (failure.empty() && socket.bytesAvailable() > 0) {
            failure = "the holder answered, which an instance never does";
        }
    }
    socket.abort();

    if (!failure.empty()) {
        kSingleInstanceGuardLog.warning("secondary instance \u2014 could not signal primary: " +
                                        failure);
        co_return Outcome::UnknownHolder;
    }
    kSingleInstanceGuardLog.info("secondary instance \u2014 signaled primary, exiting");
    co_return Outcome::SignalledPrimary;
}

}  // namespace kelmor
