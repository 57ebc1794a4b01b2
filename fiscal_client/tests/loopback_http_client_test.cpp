// The transport of the local fiscal modules against a raw peer on loopback: how it frames
// requests, how it reads answers however they are framed, and above all which of the three
// outcomes each way a call can end is reported as, since the outbox decides on them whether a
// receipt may be sent again.
#include "fiscal_client/core/loopback_http_client.h"

#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// A peer that reads one whole request per connection and then does what the test says.
class RawPeer {
public:
    explicit RawPeer(std::function<void(QTcpSocket*)> onRequest)
        : onRequest_(std::move(onRequest)) {
        // Port 0 lets the system pick a free port, which baseUrl reads back, so peers of several
        // tests never fight over one number.
        if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("no listen");
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            // One newConnection signal may stand for several waiting sockets, so the loop drains
            // them all.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                // A request can arrive over several readyRead signals. Each connection keeps its
                // own buffer, and the lambda's shared pointer holds it for as long as the
                // connection lasts.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    if (auto request = test::takeFakeRequest(*buffer)) {
                        // The request is recorded before the callback runs, so it is counted even
                        // when the peer then hangs up or stays silent.
                        requests.push_back(std::move(*request));
                        onRequest_(socket);
                    }
                });
            }
        });
    }
    ~RawPeer() {
        // Sockets from nextPendingConnection are children of the server. They are aborted here,
        // while the members their handlers use still exist.
        for (QTcpSocket* s : server_.findChildren<QTcpSocket*>())
            s->abort();
    }
    std::string baseUrl() const {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort());
    }

    // Whole requests in order of arrival, over all connections; its size shows whether the client
    // sent something twice.
    std::vector<test::FakeRequest> requests;

private:
    QTcpServer server_;
    std::function<void(QTcpSocket*)> onRequest_;
};

// Builds a peer callback that writes the pieces 30 ms apart, so the client has to join them
// itself. Two pieces go out at 0 and 30 ms, and the close follows at 60 ms unless closeAfter is
// false.
std::function<void(QTcpSocket*)> answerWith(std::vector<std::string> pieces,
                                            bool closeAfter = true) {
    return [pieces = std::move(pieces), closeAfter](QTcpSocket* socket) {
        // The pointer turns null if the socket is deleted before a timer fires, so a client that
        // left early is not written to.
        QPointer<QTcpSocket> s(socket);
        int delay = 0;
        for (const std::string& piece : pieces) {
            QTimer::singleShot(delay, socket, [s, piece] {
                if (s) s->write(QByteArray::fromStdString(piece));
            });
            delay += 30;
        }
        if (closeAfter) {
            QTimer::singleShot(delay, socket, [s] {
                if (s) s->disconnectFromHost();
            });
        }
    };
}

// Binding a port and closing it again gives a number on which nothing listens, so a connection to
// it is refused.
quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Makes one call with a fresh client that stays alive until the answer is in; the last test covers
// a client that goes away sooner.
LoopbackHttpResult call(const std::string& baseUrl, LoopbackHttpRequest request,
                        LoopbackHttpTimeouts timeouts = {}) {
    LoopbackHttpClient client(baseUrl, timeouts, {{"Accept", "application/json"}});
    return runTask(client.send(std::move(request)), 20000);
}

TEST(LoopbackHttpClient, OnlyTheLoopbackLiteralIsAccepted) {
    for (const char* url :
         {"http://127.0.0.1", "http://127.0.0.1:12346", "http://127.0.0.1:3449/prefix/v1"}) {
        SCOPED_TRACE(url);
        EXPECT_NO_THROW(LoopbackHttpClient{url});
    }
    for (const char* url :
         {"http://localhost:12346", "http://192.168.1.5:12346", "https://127.0.0.1:12346",
          "http://127.0.0.10:12346", "http://127.0.0.1.example.com:1", "http://127.0.0.1@evil:1",
          "http://[::1]:12346", "http://127.0.0.1:0", "http://127.0.0.1:65536",
          "http://127.0.0.1:12346?key=1", "http://127.0.0.1:12346/a b", "http://127.0.0.1:x",
          " http://127.0.0.1:12346", ""}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(LoopbackHttpClient{url}, std::invalid_argument);
    }
    // A line break in a header value would begin a second header on the wire, so the constructor
    // refuses it before any request is made.
    EXPECT_THROW((LoopbackHttpClient{"http://127.0.0.1:1", {}, {{"X", "a\r\nInjected: 1"}}}),
                 std::invalid_argument);
}

TEST(LoopbackHttpClient, SendsOneRequestThatAsksToCloseTheConnection) {
    RawPeer peer(answerWith({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    const LoopbackHttpResult result =
        call(peer.baseUrl() + "/base",
             {.method = "POST", .path = "/api/v1/operations", .query = "a=1", .body = "{\"x\":1}"});
    ASSERT_TRUE(result.successful()) << result.failure;
    EXPECT_EQ(result.body, "ok");
    ASSERT_EQ(peer.requests.size(), 1u);
    const test::FakeRequest& r = peer.requests[0];
    EXPECT_EQ(r.method, "POST");
    // The path of the base address is put in front of the request's own path, and the query
    // travels apart from both.
    EXPECT_EQ(r.path, "/base/api/v1/operations");
    EXPECT_EQ(r.query, "a=1");
    EXPECT_EQ(r.body, "{\"x\":1}");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + peer.baseUrl().substr(17));

    // A POST without a body still says how long it is; a GET says nothing.
    call(peer.baseUrl(), {.method = "POST", .path = "/p"});
    call(peer.baseUrl(), {.method = "GET", .path = "/g"});
    ASSERT_EQ(peer.requests.size(), 3u);
    EXPECT_EQ(peer.requests[1].header("Content-Length"), "0");
    EXPECT_FALSE(peer.requests[2].header("Content-Length"));
}

TEST(LoopbackHttpClient, ReadsAnswersHoweverTheyAreFramed) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int status;
        std::string body;
    };
    // The first case splits a header name between two pieces. The chunked one carries 5 and then 6
    // bytes, 11 in all, and its extension and trailer must not leak into the body. Without a
    // length or chunks, the close marks the end, and an interim 100 is skipped.
    const std::vector<Case> cases{
        {"length in pieces",
         {"HTTP/1.1 200 OK\r\nContent-Len", "gth: 11\r\n\r\nhello", " world"},
         200,
         "hello world"},
        {"chunked with extension and trailer",
         {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n",
          "6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n"},
         201,
         "hello world"},
        {"until the close",
         {"HTTP/1.0 500 Oops\r\nContent-Type: text/plain\r\n\r\nbo", "om"},
         500,
         "boom"},
        {"interim answer first",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"},
         200,
         "1"},
        {"no content", {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}, 204, ""},
        {"redirect taken as it is",
         {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 5\r\n\r\nFound"},
         302,
         "Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(answerWith(c.pieces));
        const LoopbackHttpResult result = call(peer.baseUrl(), {.method = "GET", .path = "/x"});
        ASSERT_EQ(result.outcome, FiscalCallOutcome::answered) << result.failure;
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.body, c.body);
        // One request per case also shows that the 302 was not followed.
        EXPECT_EQ(peer.requests.size(), 1u);
    }
}

TEST(LoopbackHttpClient, EachWayACallEndsHasItsOutcome) {
    struct Case {
        const char* name;
        std::function<void(QTcpSocket*)> peer;  // none: nothing listens
        FiscalCallOutcome outcome;
        std::string failure;
    };
    // Only the refused connection is notDelivered, since no request reached anyone. Once the peer
    // has read the request, every failure is inDoubt: it may have acted on it, so the message
    // warns of a duplicate. The oversized answer is refused by its declared length, 99999999
    // against a limit of 4194304, and that peer keeps the connection open so that a close cannot
    // be the cause.
    const std::vector<Case> cases{
        {"refused", nullptr, FiscalCallOutcome::notDelivered, "POST /op: connection refused"},
        {"read and never answered", [](QTcpSocket*) {}, FiscalCallOutcome::inDoubt,
         "POST /op: no answer within 300 ms after the request was sent (possible duplicate)"},
        {"read and closed", [](QTcpSocket* s) { s->disconnectFromHost(); },
         FiscalCallOutcome::inDoubt,
         "POST /op: the connection closed after the request was sent and before a whole answer "
         "came "
         "(possible duplicate)"},
        {"half an answer, then closed",
         answerWith({"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}),
         FiscalCallOutcome::inDoubt,
         "POST /op: the connection closed after the request was sent and before a whole answer "
         "came "
         "(possible duplicate)"},
        {"not HTTP", answerWith({"SSH-2.0-OpenSSH\r\n\r\n"}), FiscalCallOutcome::inDoubt,
         "POST /op: the answer could not be read (possible duplicate)"},
        {"too large", answerWith({"HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n"}, false),
         FiscalCallOutcome::inDoubt,
         "POST /op: the answer is larger than 4194304 bytes (possible duplicate)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<RawPeer> peer;
        std::string url = "http://127.0.0.1:" + std::to_string(closedPort());
        // The refused case has a null function, which tests false here, so the address keeps the
        // port where nothing listens.
        if (c.peer) {
            peer.emplace(c.peer);
            url = peer->baseUrl();
        }
        // The receive limit of 300 ms is the number quoted in the expected text of the silent
        // peer, so the two must change together.
        const LoopbackHttpResult result =
            call(url, {.method = "POST", .path = "/op", .query = "secret=s3cr3t", .body = "{}"},
                 {.receive = 300ms});
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.failure, c.failure);
        // The query may carry a secret, so a failure names only the method and the path, as in
        // "POST /op".
        EXPECT_EQ(result.failure.find("s3cr3t"), std::string::npos);
        if (peer) {
            EXPECT_EQ(peer->requests.size(), 1u) << "the request went out more than once";
        }
    }
}

TEST(LoopbackHttpClient, ACallOutlivesTheClientThatMadeIt) {
    RawPeer peer(answerWith({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"}));
    auto client = std::make_unique<LoopbackHttpClient>(peer.baseUrl(),
                                                       LoopbackHttpTimeouts{.receive = 5000ms});
    QCoro::Task<LoopbackHttpResult> pending = client->send({.method = "GET", .path = "/x"});
    // The event loop has not run since send was called, so the whole answer is read after the
    // client is gone. The pending task must therefore own all it needs and not reach back into the
    // client.
    client.reset();
    const LoopbackHttpResult result = runTask(std::move(pending));
    EXPECT_TRUE(result.successful()) << result.failure;
    EXPECT_EQ(result.body, "ok");
}

}  // namespace
}  // namespace kelmor
