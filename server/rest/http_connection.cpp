#include "server/rest/http_connection.h"

#include "core/utils/logger.h"
#include "server/rest/problem.h"

#include <QTcpSocket>

#include <algorithm>
#include <charconv>

#include <sys/socket.h>

namespace kelmor {

namespace {

// Chunk-size lines and trailers of a chunked body may add this much to the payload.
constexpr std::int64_t kChunkFramingSlack = 64 * 1024;

bool hasBody(int status) {
    return status >= 200 && status != 204 && status != 304;
}

// The path of the request line ("POST /a/b?c HTTP/1.1" gives "/a/b"), for the problem body.
std::string requestPath(const std::string& head) {
    const std::size_t start = head.find(' ');
    if (start == std::string::npos) return "";
    const std::size_t end = head.find_first_of(" ?#\r\n", start + 1);
    return head.substr(start + 1, (end == std::string::npos ? head.size() : end) - start - 1);
}

} // namespace

std::string serializeResponse(const HttpResponse& r, bool head, bool close) {
    std::string out;
    out.reserve(256 + (head ? 0 : r.body.size()));
    out += "HTTP/1.1 " + std::to_string(r.status) + " " + httpReasonPhrase(r.status) + "\r\n";
    for (const auto& [name, value] : r.headers.fields()) {
        if (equalsIgnoreCase(name, "content-length") || equalsIgnoreCase(name, "connection") ||
            equalsIgnoreCase(name, "transfer-encoding")) {
            continue;
        }
        // A handler's header value must not be able to start a header of its own.
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            continue;
        }
        out += name + ": " + value + "\r\n";
    }
    if (hasBody(r.status)) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head && hasBody(r.status)) out += r.body;
    return out;
}

HttpConnection::HttpConnection(QTcpSocket* socket, const HttpLimits& limits)
    : QObject(socket), socket_(socket), limits_(limits) {
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    // Qt's server keeps a socket whose client left while a handler ran; we let go of it.
    // The socket may be in its destructor here, so it is only touched as a QObject.
    connect(socket, &QTcpSocket::disconnected, this, [this, guard = QPointer<QObject>(socket)] {
        idle_.stop();
        announceGone();
        if (guard) guard->deleteLater();
    });
    idle_.setSingleShot(true);
    idle_.setInterval(limits_.idleTimeout);
    connect(&idle_, &QTimer::timeout, this, &HttpConnection::onIdle);
    idle_.start();
}

HttpConnection::~HttpConnection() {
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

std::uint64_t HttpConnection::reserve(bool head, bool closeAfter) {
    const std::uint64_t ticket = nextTicket_++;
    queue_.push_back(Pending{ticket, head, closeAfter, std::nullopt});
    idle_.stop();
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
        write(*p.response, p.head, close);
        if (close) {
            queue_.clear();
            closing_ = true;
            if (lingering_) {
                startLinger();
            } else if (socket_) {
                socket_->disconnectFromHost();
            }
            return;
        }
    }
    if (queue_.empty() && !closing_) restartIdle();
}

void HttpConnection::write(const HttpResponse& response, bool head, bool close) {
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;
    const std::string bytes = serializeResponse(response, head, close);
    socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

void HttpConnection::refuse(HttpResponse response) {
    if (closing_ || !socket_) return;
    Logger{"rest.server"}.warning(
        "refused a request from " + socket_->peerAddress().toString().toStdString() + ": " +
        std::to_string(response.status) + " " + httpReasonPhrase(response.status));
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
    idle_.stop();
    queue_.clear();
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
    if (!released_) idle_.start();
}

void HttpConnection::onIdle() {
    if (!queue_.empty() || closing_ || !socket_) return;
    closing_ = true;
    socket_->disconnectFromHost();
}

// Qt's parser reads every byte that is there and keeps a transaction open while a request is
// incomplete; so when no transaction is open the unread bytes start a new request, and
// otherwise every unread byte is new to the request under way.
void HttpConnection::onReadyRead() {
    if (!socket_ || closing_) return;
    if (queue_.empty()) restartIdle();
    const qint64 available = socket_->bytesAvailable();
    if (available <= 0) return;
    if (!socket_->isTransactionStarted()) {
        inHeaders_ = true;
        headerBytes_.clear();
        chunked_ = false;
        bodySeen_ = 0;
    }
    if (inHeaders_) {
        const qint64 room = limits_.maxHeaderBytes + 4 - static_cast<qint64>(headerBytes_.size());
        const QByteArray bytes = socket_->peek(std::min(available, std::max<qint64>(room, 0) + 1));
        inspectHeaderBytes(bytes);
        if (!inHeaders_) bodySeen_ += available - static_cast<qint64>(bytes.size());
    } else {
        bodySeen_ += available;
    }
    if (!inHeaders_ && chunked_ && bodySeen_ > limits_.maxBodyBytes + kChunkFramingSlack &&
        !closing_) {
        refuse(problemResponse(413, "Payload Too Large", "Request body exceeds the size limit",
                               requestPath(headerBytes_)));
    }
}

void HttpConnection::inspectHeaderBytes(const QByteArray& bytes) {
    const std::size_t before = headerBytes_.size();
    headerBytes_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // The end may straddle the previous piece, so look from a little before it.
    const std::size_t from = before >= 3 ? before - 3 : 0;
    const std::size_t end = headerBytes_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
        if (headerBytes_.size() > static_cast<std::size_t>(limits_.maxHeaderBytes)) {
            refuse(problemResponse(431, "Request Header Fields Too Large",
                                   "Request header section exceeds the size limit",
                                   requestPath(headerBytes_)));
        }
        return;
    }
    if (end > static_cast<std::size_t>(limits_.maxHeaderBytes)) {
        refuse(problemResponse(431, "Request Header Fields Too Large",
                               "Request header section exceeds the size limit",
                               requestPath(headerBytes_)));
        return;
    }
    inHeaders_ = false;
    bodySeen_ = static_cast<std::int64_t>(headerBytes_.size() - (end + 4));
    checkHeaderSection(end);
}

void HttpConnection::checkHeaderSection(std::size_t headerEnd) {
    const std::string_view section(headerBytes_.data(), headerEnd);
    int fields = 0;
    std::optional<std::int64_t> contentLength;
    std::size_t pos = section.find("\r\n");
    while (pos != std::string_view::npos && pos < section.size()) {
        const std::size_t start = pos + 2;
        std::size_t next = section.find("\r\n", start);
        const std::string_view line =
            section.substr(start, (next == std::string_view::npos ? section.size() : next) - start);
        pos = next;
        if (line.empty()) continue;
        ++fields;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = trimAscii(line.substr(0, colon));
        const std::string value = trimAscii(line.substr(colon + 1));
        if (equalsIgnoreCase(name, "content-length")) {
            std::int64_t n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc() && p == value.data() + value.size())
                contentLength = n;
            else if (ec == std::errc::result_out_of_range)
                contentLength = INT64_MAX;
        } else if (equalsIgnoreCase(name, "transfer-encoding") &&
                   toLowerAscii(value).find("chunked") != std::string::npos) {
            chunked_ = true;
        }
    }
    if (fields > limits_.maxHeaderCount) {
        refuse(problemResponse(431, "Request Header Fields Too Large",
                               "Too many request header fields", requestPath(headerBytes_)));
    } else if (contentLength && *contentLength > limits_.maxBodyBytes) {
        refuse(problemResponse(413, "Payload Too Large", "Request body exceeds the size limit",
                               requestPath(headerBytes_)));
    }
}

} // namespace kelmor
