// One client connection of the HTTP server: answers its requests in the order they arrived
// (handlers finish in any order), closes it when idle or when a request head does not arrive in
// time, and refuses requests whose head is malformed or whose header or body break the limits
// before Qt's parser has buffered them.
#pragma once

#include "server/rest/http_limits.h"
#include "server/rest/http_response.h"
#include "server/rest/request_head.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

class QTcpSocket;

namespace kelmor {

class HttpConnection : public QObject {
    Q_OBJECT
public:
    // Lives as a child of the socket. Must be made before Qt's server connects to the socket,
    // so that its checks see every byte before Qt's parser does.
    HttpConnection(QTcpSocket* socket, const HttpLimits& limits);
    ~HttpConnection() override;

    // The connection object of a socket, or null.
    static HttpConnection* of(QTcpSocket* socket);

    // How the request that Qt hands over next wants its connection kept: HTTP/1.0 closes unless
    // it asks for keep-alive (which its answer then confirms), "Connection: close" closes.
    struct Persistence {
        bool close = false;
        bool confirmKeepAlive = false;
    };
    Persistence takePersistence();

    // Reserves the place of the next answer; `head` leaves the body out, `closeAfter` closes
    // the connection once it is written.
    std::uint64_t reserve(bool head, bool closeAfter, bool confirmKeepAlive = false);
    // Fills a reserved place and writes every answer that is due.
    void complete(std::uint64_t ticket, HttpResponse response);
    // An answer made at once, queued behind those still owed.
    void answerNow(HttpResponse response, bool head, bool closeAfter);

    // The client's address as the handlers see it (IPv4-mapped addresses unmapped; "" when
    // unknown), taken once when the connection was made.
    const std::string& peerAddress() const { return peerAddress_; }
    bool peerIsLoopback() const { return peerIsLoopback_; }

    // Answers still owed to the client.
    int owed() const { return static_cast<int>(queue_.size()); }
    // No further request of this connection will be answered.
    bool isClosing() const { return closing_; }
    // Writes `response` and closes the connection once everything owed is written, reading and
    // dropping whatever the client still sends.
    // `reason` goes to the log line.
    void refuse(HttpResponse response, const std::string& reason = {});
    // The socket becomes a WebSocket: this object lets go of it.
    void releaseForUpgrade();
    // Closes the connection once nothing is owed (the server is shutting down).
    void closeWhenIdle();
    // Cuts the connection now.
    void abort();

signals:
    void gone();

private:
    struct Pending {
        std::uint64_t ticket = 0;
        bool head = false;
        bool closeAfter = false;
        bool confirmKeepAlive = false;
        std::optional<HttpResponse> response;
    };

    void announceGone();
    void onReadyRead();
    void inspectArrivals();
    void inspectHeadBytes(const QByteArray& bytes);
    void checkHead();
    // The path of the request whose head was read last, for a refusal of it.
    std::string headTargetPath() const;
    void onHeadDeadline();
    void onBodyDeadline();
    void flush();
    void write(const HttpResponse& response, bool head, bool close, bool confirmKeepAlive);
    void startLinger();
    void restartIdle();
    void onIdle();
    // While answers are owed nothing more is read from the connection (see the constructor).
    void holdReads(bool hold);
    void releaseReadsWhenWritten();

    // The connection's three deadlines share one timer, armed for the earliest of them: a
    // request moves a deadline by writing a time, and the timer is started again only when a
    // deadline comes before the one it waits for (a keep-alive terminal's requests would
    // otherwise stop and start timers several times each).
    enum Deadline { kIdle, kHead, kBody, kDeadlines };
    using Clock = std::chrono::steady_clock;
    void arm(Deadline which, std::chrono::milliseconds after);
    void disarm(Deadline which) { deadlines_[which].reset(); }
    void disarmAll();
    void onWatch();
    void watchUntil(Clock::time_point when, Clock::time_point now);

    QPointer<QTcpSocket> socket_;
    HttpLimits limits_;
    std::string peerAddress_;
    bool peerIsLoopback_ = false;
    std::deque<Pending> queue_;
    std::uint64_t nextTicket_ = 1;
    bool closing_ = false;
    bool released_ = false;
    bool closeWhenIdle_ = false;
    bool lingering_ = false;
    bool goneAnnounced_ = false;
    QTimer watch_;
    Clock::time_point watchFiresAt_{};
    std::array<std::optional<Clock::time_point>, kDeadlines> deadlines_{};

    // Where the request now being received stands.
    bool inHeaders_ = true;
    RequestHeadScanner head_;
    bool chunked_ = false;
    std::int64_t bodySeen_ = 0;
    // One entry per request whose header section was seen, in order, until Qt hands it over.
    std::deque<Persistence> persistence_;
    // The body the request under way announced (none: chunked), and whether bytes beyond it
    // (the next request) arrived before it was answered.
    std::optional<std::int64_t> bodyLength_;
    bool nextArrivedEarly_ = false;
    // Whether the request under way came behind one not answered yet.
    bool pipelined_ = false;
    int heldFd_ = -1;  // the descriptor whose reads are held, -1 when none are
};

// The bytes of an answer as they go on the wire: status line, headers (with our own
// "Content-Length" and "Connection: close" or "keep-alive"), blank line, body. No body for HEAD
// or statuses that have none.
std::string serializeResponse(const HttpResponse& response, bool head, bool close,
                              bool confirmKeepAlive = false);

}  // namespace kelmor
