#include "server/rest/http_connection.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/core/services/socket_send.h"
#include "server/rest/epoll_event_dispatcher.h"
#include "server/rest/problem.h"
#include "server/rest/request_head.h"
#include "server/rest/tcp_listener.h"

#include <QTcpSocket>

#include <algorithm>

#include <sys/socket.h>

namespace kelmor {

namespace {

// Chunk-size lines and trailers of a chunked body may add this much to the payload.
constexpr std::int64_t kChunkFramingSlack = 64 * 1024;

const Logger kHttpConnectionLog{"rest.server"};

bool hasBody(int status) {
    return status >= 200 && status != 204 && status != 304;
}

// Whether the text holds any of the characters. Written out: std::string::find_first_of asks
// memchr once per character of the text, which for every header of every answer on the LAN
// thread added up to a tenth of its time.
bool holdsAnyOf(std::string_view text, std::string_view characters) {
    for (const char c : text) {
        for (const char d : characters) {
            if (c == d) return true;
        }
    }
    return false;
}

}  // namespace

std::string serializeResponse(const HttpResponse& r, bool head, bool close, bool confirmKeepAlive) {
    std::string out;
    out.reserve(256 + (head ? 0 : r.body.size()));
    out.append("HTTP/1.1 ")
        .append(std::to_string(r.status))
        .append(" ")
        .append(httpReasonPhrase(r.status))
        .append("\r\n");
    for (const auto& [name, value] : r.headers.fields()) {
        if (equalsIgnoreCase(name, "content-length") || equalsIgnoreCase(name, "connection") ||
            equalsIgnoreCase(name, "transfer-encoding")) {
            continue;
        }
        // A handler's header value must not be able to start a header of its own.
        if (holdsAnyOf(name, "\r\n:") || holdsAnyOf(value, "\r\n")) continue;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    if (hasBody(r.status))
        out.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
    if (close) {
        out.append("Connection: close\r\n");
    } else if (confirmKeepAlive) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    if (!head && hasBody(r.status)) out.append(r.body);
    return out;
}

HttpConnection::HttpConnection(QTcpSocket* socket, const HttpLimits& limits)
    : QObject(socket), socket_(socket), limits_(limits) {
    const QHostAddress peer = unmappedAddress(socket->peerAddress());
    peerAddress_ = peer.isNull() ? "" : peer.toString().toStdString();
    peerIsLoopback_ = peer.isLoopback();
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    // Qt's server keeps a socket whose client left while a handler ran; we let go of it.
    // The socket may be in its destructor here, so it is only touched as a QObject.
    connect(socket, &QTcpSocket::disconnected, this, [this, guard = QPointer<QObject>(socket)] {
        holdReads(false);
        disarmAll();
        guardedCall(kHttpConnectionLog, "closing a connection", [this] { announceGone(); });
        if (guard) guard->deleteLater();
    });
    // Qt takes the end of the client's sending (a read of nothing) for the end of the
    // connection and closes it at once, dropping what it still had to write. A client may well
    // send its request and shut its sending side; so while answers are owed, or still in Qt's
    // buffer, the connection's reads wait in the kernel, its end with them, and the client gets
    // every answer before its end is read. What a pipelining client sends meanwhile waits there
    // too, which also keeps one client from piling requests up in our memory.
    connect(socket, &QTcpSocket::bytesWritten, this, &HttpConnection::releaseReadsWhenWritten);
    watch_.setSingleShot(true);
    connect(&watch_, &QTimer::timeout, this, &HttpConnection::onWatch);
    arm(kIdle, limits_.idleTimeout);
}

void HttpConnection::holdReads(bool hold) {
    if (hold == (heldFd_ >= 0)) return;
    EpollEventDispatcher* const dispatcher = EpollEventDispatcher::ofThisThread();
    if (!dispatcher) return;
    if (!hold) {
        dispatcher->holdReads(heldFd_, false);
        heldFd_ = -1;
        return;
    }
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;
    heldFd_ = static_cast<int>(socket_->socketDescriptor());
    dispatcher->holdReads(heldFd_, true);
}

void HttpConnection::releaseReadsWhenWritten() {
    if (heldFd_ < 0 || !queue_.empty() || !socket_ || socket_->bytesToWrite() > 0) return;
    holdReads(false);
}

void HttpConnection::arm(Deadline which, std::chrono::milliseconds after) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point when = now + after;
    deadlines_[which] = when;
    if (!watch_.isActive() || when < watchFiresAt_) watchUntil(when, now);
}

void HttpConnection::disarmAll() {
    deadlines_ = {};
    watch_.stop();
}

void HttpConnection::watchUntil(Clock::time_point when, Clock::time_point now) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - now);
    watchFiresAt_ = when;
    watch_.start(std::max(wait, std::chrono::milliseconds(0)));
}

// Each deadline that has passed fires once; the timer then waits for the earliest one left
// (it may fire a little early, and then only waits again).
void HttpConnection::onWatch() {
    const Clock::time_point now = Clock::now();
    bool due[kDeadlines] = {};
    for (int d = 0; d < kDeadlines; ++d) {
        if (deadlines_[d] && *deadlines_[d] <= now) {
            due[d] = true;
            deadlines_[d].reset();
        }
    }
    if (due[kHead]) onHeadDeadline();
    if (due[kBody]) onBodyDeadline();
    if (due[kIdle]) guardedCall(kHttpConnectionLog, "idle connection", [this] { onIdle(); });
    std::optional<Clock::time_point> next;
    for (const auto& deadline : deadlines_)
        if (deadline && (!next || *deadline < *next)) next = deadline;
    if (next && (!watch_.isActive() || *next < watchFiresAt_)) watchUntil(*next, now);
}

HttpConnection::~HttpConnection() {
    holdReads(false);
    announceGone();
}

// Once, when the client is gone or this object is: a deferred delete may wait for an event loop
// that a shutdown never returns to, so the disconnect counts already.
void HttpConnection::announceGone() {
    if (goneAnnounced_) return;
    goneAnnounced_ = true;
    emit gone();
}

HttpConnection* HttpConnection::of(QTcpSocket* socket) {
    return socket ? socket->findChild<HttpConnection*>(QString(), Qt::FindDirectChildrenOnly)
                  : nullptr;
}

HttpConnection::Persistence HttpConnection::takePersistence() {
    if (persistence_.empty()) return {};
    Persistence p = persistence_.front();
    persistence_.pop_front();
    return p;
}

std::uint64_t HttpConnection::reserve(bool head, bool closeAfter, bool confirmKeepAlive) {
    const std::uint64_t ticket = nextTicket_++;
    queue_.push_back(Pending{ticket, head, closeAfter, confirmKeepAlive, std::nullopt});
    disarm(kIdle);
    holdReads(true);
    return ticket;
}

void HttpConnection::complete(std::uint64_t ticket, HttpResponse response) {
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const Pending& p) { return p.ticket == ticket; });
    if (it == queue_.end()) return;
    it->response = std::move(response);
    flush();
}

void HttpConnection::answerNow(HttpResponse response, bool head, bool closeAfter) {
    complete(reserve(head, closeAfter), std::move(response));
}

void HttpConnection::flush() {
    while (!queue_.empty() && queue_.front().response && !released_) {
        Pending p = std::move(queue_.front());
        queue_.pop_front();
        const bool close = p.closeAfter || (closeWhenIdle_ && queue_.empty());
        write(*p.response, p.head, close, p.confirmKeepAlive);
        if (close) {
            queue_.clear();
            closing_ = true;
            // A refused client's rest is read and dropped while it lingers.
            releaseReadsWhenWritten();
            if (lingering_) {
                startLinger();
            } else if (socket_) {
                socket_->disconnectFromHost();
            }
            return;
        }
    }
    if (queue_.empty() && !closing_) restartIdle();
    releaseReadsWhenWritten();
}

void HttpConnection::write(const HttpResponse& response, bool head, bool close,
                           bool confirmKeepAlive) {
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;
    // A large body goes to the socket as it is instead of being copied behind its head first:
    // each copy of a board of a megabyte costs the event loop fresh pages.
    const bool bodyApart = !head && hasBody(response.status) && response.body.size() >= 65536;
    const std::string bytes =
        serializeResponse(response, head || bodyApart, close, confirmKeepAlive);
    sendOrQueue(*socket_, bytes.data(), bytes.size());
    if (bodyApart) sendOrQueue(*socket_, response.body.data(), response.body.size());
}

void HttpConnection::refuse(HttpResponse response, const std::string& reason) {
    if (closing_ || !socket_) return;
    disarm(kHead);
    disarm(kBody);
    kHttpConnectionLog.warning(
        "refused a request from " + socket_->peerAddress().toString().toStdString() + ": " +
        std::to_string(response.status) + " " + httpReasonPhrase(response.status) +
        (reason.empty() ? "" : " (" + reason + ")"));
    // Qt's parser must not see the rest of this request: only our reader stays connected, and
    // it drops what arrives until the client has read the refusal and hung up.
    QObject::disconnect(socket_, &QTcpSocket::readyRead, nullptr, nullptr);
    if (socket_->isTransactionStarted()) socket_->commitTransaction();
    connect(socket_, &QTcpSocket::readyRead, this, [this] {
        if (socket_) socket_->readAll();
    });
    lingering_ = true;
    answerNow(std::move(response), false, true);
}

// Closing at once while the client is still sending would reset the connection and could
// destroy the refusal in the client's receive buffer; so the sending side is shut after the
// answer went out, and the connection ends when the client closes or the linger time passes.
void HttpConnection::startLinger() {
    if (!socket_) return;
    QTcpSocket* socket = socket_;
    auto shutWrite = [socket] {
        if (socket->bytesToWrite() == 0 && socket->socketDescriptor() >= 0) {
            ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
        }
    };
    socket->flush();
    shutWrite();
    connect(socket, &QTcpSocket::bytesWritten, this, shutWrite);
    QTimer::singleShot(limits_.lingerTimeout, socket, [socket] { socket->abort(); });
}

void HttpConnection::releaseForUpgrade() {
    released_ = true;
    disarmAll();
    queue_.clear();
    holdReads(false);
    // The socket leaves this thread with its WebSocket; nothing of it may call back here.
    if (socket_) socket_->disconnect(this);
    announceGone();
    deleteLater();
}

void HttpConnection::closeWhenIdle() {
    closeWhenIdle_ = true;
    if (queue_.empty() && socket_ && !closing_) {
        closing_ = true;
        socket_->disconnectFromHost();
    }
}

void HttpConnection::abort() {
    if (socket_) socket_->abort();
}

void HttpConnection::restartIdle() {
    if (!released_) arm(kIdle, limits_.idleTimeout);
}

void HttpConnection::onIdle() {
    if (!queue_.empty() || closing_ || !socket_) return;
    closing_ = true;
    disarm(kHead);
    socket_->disconnectFromHost();
}

// Qt's parser reads every byte that is there and keeps a transaction open while a request is
// incomplete; so when no transaction is open the unread bytes start a new request, and
// otherwise every unread byte is new to the request under way.
void HttpConnection::onReadyRead() {
    guardedCall(kHttpConnectionLog, "reading a request", [this] { inspectArrivals(); });
}

void HttpConnection::inspectArrivals() {
    if (!socket_ || closing_) return;
    if (queue_.empty()) restartIdle();
    const qint64 available = socket_->bytesAvailable();
    if (available <= 0) return;
    if (!socket_->isTransactionStarted()) {
        inHeaders_ = true;
        head_.reset();
        disarm(kHead);
        disarm(kBody);
        chunked_ = false;
        bodySeen_ = 0;
        bodyLength_.reset();
        pipelined_ = nextArrivedEarly_ || !queue_.empty();
        nextArrivedEarly_ = false;
    }
    if (inHeaders_) {
        const qint64 room = limits_.maxHeaderBytes + 4 - static_cast<qint64>(head_.size());
        const QByteArray bytes = socket_->peek(std::min(available, std::max<qint64>(room, 0) + 1));
        // The deadline runs from the first byte of the head, however slowly the rest comes.
        if (!head_.started() && !bytes.isEmpty()) arm(kHead, limits_.headTimeout);
        inspectHeadBytes(bytes);
        if (!inHeaders_) {
            bodySeen_ += available - static_cast<qint64>(head_.consumed());
        }
    } else {
        bodySeen_ += available;
    }
    if (!inHeaders_ && bodyLength_ && bodySeen_ > *bodyLength_) nextArrivedEarly_ = true;
    if (!inHeaders_ && chunked_ && bodySeen_ > limits_.maxBodyBytes + kChunkFramingSlack &&
        !closing_) {
        refuse(problemResponse(413, "Payload Too Large", "Request body exceeds the size limit",
                               headTargetPath()),
               "body too large");
    }
}

std::string HttpConnection::headTargetPath() const {
    return requestTargetPath(requestLineTarget(head_.section()));
}

void HttpConnection::inspectHeadBytes(const QByteArray& bytes) {
    const auto progress =
        head_.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    const auto tooLarge = [this] {
        refuse(problemResponse(431, "Request Header Fields Too Large",
                               "Request header section exceeds the size limit",
                               requestTargetPath(requestLineTarget(head_.section()))),
               "header section too large");
    };
    switch (progress) {
        case RequestHeadScanner::Progress::Malformed:
            refuse(problemResponse(400, "Bad Request", head_.problem(),
                                   requestTargetPath(requestLineTarget(head_.section()))),
                   head_.problem());
            return;
        case RequestHeadScanner::Progress::Incomplete:
            if (head_.size() > static_cast<std::size_t>(limits_.maxHeaderBytes)) tooLarge();
            return;
        case RequestHeadScanner::Progress::Complete: break;
    }
    disarm(kHead);
    inHeaders_ = false;
    if (head_.section().size() > static_cast<std::size_t>(limits_.maxHeaderBytes)) {
        tooLarge();
        return;
    }
    checkHead();
}

void HttpConnection::checkHead() {
    auto parsed = parseRequestHead(head_.section(), limits_.maxHeaderCount);
    if (const auto* refused = std::get_if<HeadRefusal>(&parsed)) {
        refuse(problemResponse(refused->status, httpReasonPhrase(refused->status), refused->detail,
                               headTargetPath()),
               refused->detail);
        return;
    }
    const RequestHead& head = std::get<RequestHead>(parsed);
    chunked_ = head.chunked;
    if (!head.chunked) bodyLength_ = head.contentLength.value_or(0);
    // A WebSocket takes the whole connection, so an upgrade sent behind requests not answered
    // yet cannot be honoured: it is refused behind their answers, whenever those come. Qt's
    // server must not see it, or it would close the connection before they are written.
    if (head.webSocketUpgrade && pipelined_) {
        refuse(problemResponse(400, "Bad Request", "WebSocket upgrade while answers are pending",
                               headTargetPath()),
               "WebSocket upgrade behind unanswered requests");
        return;
    }
    // The deadline runs from here, however slowly (or steadily) the body comes.
    if (head.chunked || head.contentLength.value_or(0) > 0) arm(kBody, limits_.bodyTimeout);
    const bool close = head.connectionClose || (head.http10 && !head.connectionKeepAlive);
    persistence_.push_back(Persistence{close, head.http10 && !close});
    if (head.contentLength && *head.contentLength > limits_.maxBodyBytes) {
        refuse(problemResponse(413, "Payload Too Large", "Request body exceeds the size limit",
                               headTargetPath()),
               "body too large");
    }
}

// A client that starts a request and never finishes its head would hold its connection for as
// long as it keeps sending a byte now and then.
void HttpConnection::onHeadDeadline() {
    guardedCall(kHttpConnectionLog, "request head deadline", [this] {
        if (!inHeaders_ || !head_.started() || closing_ || released_) return;
        refuse(problemResponse(408, "Request Timeout", "Request head not received in time",
                               requestTargetPath(requestLineTarget(head_.section()))),
               "head not received in time");
    });
}

// Qt's parser keeps a transaction open on the socket while the request it reads is incomplete,
// so an open one here is the body of the request whose head started the deadline.
void HttpConnection::onBodyDeadline() {
    guardedCall(kHttpConnectionLog, "request body deadline", [this] {
        if (inHeaders_ || closing_ || released_ || !socket_) return;
        if (!socket_->isTransactionStarted()) return;
        refuse(problemResponse(408, "Request Timeout", "Request body not received in time",
                               headTargetPath()),
               "body not received in time");
    });
}

}  // namespace kelmor
