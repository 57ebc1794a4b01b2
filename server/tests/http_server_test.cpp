// The HTTP transport on real sockets: order of answers, limits, keep-alive, closing, the
// WebSocket hand-off and binding.
#include "server/rest/http_server.h"

#include "server/rest/http_connection.h"

#include "server/rest/problem.h"
#include "server/rest/tcp_listener.h"
#include "tests/support/event_loop.h"
#include "tests/support/http_test_client.h"
#include "tests/support/small_window_socket.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kelmor;
using kelmor::test::HttpTestClient;

namespace {

QCoro::Task<void> sleepMs(int ms) {
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await t;
}

// "0000000 0000001 0000002 …" cut at `size`: a piece sent twice, dropped or out of place shows.
std::string numberedBytes(std::size_t size) {
    std::string out;
    out.reserve(size + 8);
    for (std::size_t i = 0; out.size() < size; ++i) {
        char field[16];
        std::snprintf(field, sizeof field, "%07zu ", i);
        out += field;
    }
    out.resize(size);
    return out;
}

// A server whose routes echo what they saw; "/slow/<ms>" answers after waiting.
struct EchoServer {
    HttpServer server;
    int finished = 0;
    std::vector<std::string> seenPeers;
    std::vector<std::pair<std::unique_ptr<QWebSocket>, HttpRequest>> sockets;

    explicit EchoServer(HttpLimits limits = {}, QHostAddress address = QHostAddress::LocalHost)
        : server(limits) {
        Router r;
        r.get("/slow/<ms>", [this](HttpRequest req) { return slow(std::move(req)); });
        r.post("/slow/<ms>", [this](HttpRequest req) { return slow(std::move(req)); });
        r.all("/echo", [this](HttpRequest req) { return echo(std::move(req)); });
        r.get("/big/<n>", [](HttpRequest req) -> QCoro::Task<HttpResponse> {
            co_return HttpResponse::text(200, numberedBytes(std::stoul(req.param("n"))),
                                         "text/plain");
        });
        r.get("/empty", [](HttpRequest) -> QCoro::Task<HttpResponse> {
            HttpResponse resp;
            resp.status = 204;
            resp.body = "never written";
            co_return resp;
        });
        r.get("/throws", [](HttpRequest) -> QCoro::Task<HttpResponse> {
            throw std::runtime_error("boom");
            co_return HttpResponse{};
        });
        r.get("/ws", [this](HttpRequest) -> QCoro::Task<HttpResponse> {
            co_return HttpResponse::webSocketUpgrade([this](std::unique_ptr<QWebSocket> ws,
                                                            const HttpRequest& req,
                                                            std::vector<std::string> early) {
                QWebSocket* raw = ws.get();
                for (const std::string& m : early)
                    raw->sendTextMessage("echo:" + QString::fromStdString(m));
                QObject::connect(raw, &QWebSocket::textMessageReceived, raw,
                                 [raw](const QString& m) { raw->sendTextMessage("echo:" + m); });
                sockets.emplace_back(std::move(ws), req);
            });
        });
        server.setHandler(r.toHandler([](HttpRequest req) -> QCoro::Task<HttpResponse> {
            co_return problemResponse(404, "Not Found", "none", req.path);
        }));
        server.listen(address, 0);
    }

    QCoro::Task<HttpResponse> slow(HttpRequest req) {
        co_await sleepMs(std::stoi(req.param("ms")));
        ++finished;
        co_return HttpResponse::text(200, req.method + " " + req.path, "text/plain");
    }
    QCoro::Task<HttpResponse> echo(HttpRequest req) {
        seenPeers.push_back(req.peerAddress + (req.peerIsLoopback ? " loopback" : ""));
        co_return HttpResponse::text(200, req.method + ":" + std::to_string(req.body.size()),
                                     "text/plain");
    }
    quint16 port() const { return server.port(); }
};

std::vector<std::pair<std::string, std::string>> wsUpgradeHeaders() {
    return {{"Upgrade", "websocket"},
            {"Connection", "Upgrade"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
            {"Sec-WebSocket-Version", "13"}};
}

}  // namespace

TEST(HttpServer, AnswersPipelinedRequestsInArrivalOrder) {
    EchoServer s;
    HttpTestClient client(s.port());
    client.send(HttpTestClient::format("GET", "/slow/150") +
                HttpTestClient::format("POST", "/slow/0", {}, "x") +
                HttpTestClient::format("GET", "/echo"));
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        auto r = client.read();
        ASSERT_TRUE(r) << "answer " << i;
        bodies.push_back(r->body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"GET /slow/150", "POST /slow/0", "GET:0"}));
    EXPECT_TRUE(client.connected());  // keep-alive: the connection stays open
}

// A client with a small receive buffer on a raw socket: the server meets a full buffer at once.
struct SlowReader : test::SmallWindowSocket {
    using SmallWindowSocket::SmallWindowSocket;

    bool send(const QByteArray& bytes) const {
        return SmallWindowSocket::send(std::string_view(bytes.data(), bytes.size()));
    }
    // Everything that arrives until `done` holds or the server closes; `closed` tells which.
    std::string readUntil(const std::function<bool(const std::string&)>& done, bool& closed) const {
        std::string received;
        char chunk[65536];
        closed = false;
        test::spinUntil(
            [&] {
                for (;;) {
                    const ssize_t n = ::recv(fd(), chunk, sizeof chunk, MSG_DONTWAIT);
                    if (n == 0) closed = true;
                    if (n <= 0) break;
                    received.append(chunk, static_cast<std::size_t>(n));
                }
                return closed || done(received);
            },
            10000);
        return received;
    }
};

struct Answer {
    std::string head;
    std::string body;
};

// The answers in `received`, each framed by its Content-Length; a cut answer ends the list and
// sets `cut`.
std::vector<Answer> splitAnswers(const std::string& received, bool& cut) {
    std::vector<Answer> answers;
    std::size_t at = 0;
    cut = false;
    while (at < received.size()) {
        const std::size_t headEnd = received.find("\r\n\r\n", at);
        const std::size_t lengthAt = received.find("Content-Length: ", at);
        if (headEnd == std::string::npos || lengthAt == std::string::npos || lengthAt > headEnd) {
            cut = true;
            break;
        }
        const std::size_t length = std::stoul(received.substr(lengthAt + 16, 20));
        if (headEnd + 4 + length > received.size()) {
            cut = true;
            break;
        }
        answers.push_back(
            {received.substr(at, headEnd - at), received.substr(headEnd + 4, length)});
        at = headEnd + 4 + length;
    }
    return answers;
}

// The client reads nothing until the server has written what the system would take: the rest of
// a large answer waits in the server, and what follows it must come after it, whole.
// The bytes of an answer: the framing headers are the server's own, and no header a handler
// sets can start another or end the head.
TEST(HttpServer, AnswerHeadsCarryOnlyWellFormedHeadersOfTheHandler) {
    HttpResponse r = HttpResponse::text(200, "body", "text/plain");
    r.headers.add("X-Fine", "a, b;c=\"d\"");
    r.headers.add("X-Split", "x\r\nSet-Cookie: stolen=1");
    r.headers.add("X-Line", "x\ny");
    r.headers.add("X-Return", "x\ry");
    r.headers.add("X:Colon", "v");
    r.headers.add("X-Name\r\nSet-Cookie", "v");
    r.headers.add("content-length", "999");
    r.headers.add("Connection", "upgrade");
    r.headers.add("Transfer-Encoding", "chunked");
    const std::string headers = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n"
                                "X-Fine: a, b;c=\"d\"\r\nContent-Length: 4\r\n";
    HttpResponse empty = r;
    empty.status = 204;
    const struct {
        const HttpResponse* response;
        bool head, close, keepAlive;
        std::string bytes;
    } cases[] = {
        {&r, false, false, false, headers + "\r\nbody"},
        {&r, true, false, false, headers + "\r\n"},
        {&r, false, true, false, headers + "Connection: close\r\n\r\nbody"},
        {&r, false, false, true, headers + "Connection: keep-alive\r\n\r\nbody"},
        {&empty, false, false, false,
         "HTTP/1.1 204 No Content\r\ncontent-type: text/plain\r\nX-Fine: a, b;c=\"d\"\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serializeResponse(*c.response, c.head, c.close, c.keepAlive), c.bytes)
            << c.response->status << " head=" << c.head << " close=" << c.close;
    }
}

// Requests and answers cross between the LAN thread and the handlers' loop in batches: with
// many clients at once, none may wait for a batch that never comes, nor get another's answer.
TEST(HttpServer, ManyClientsAtOnceEachGetTheirOwnAnswers) {
    EchoServer s;
    constexpr int kClients = 16;
    constexpr int kRequests = 200;
    std::atomic<int> done{0};
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c, port = s.port()] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timeval wait{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                failures[c] = "no connection";
            }
            std::string pending;
            for (int i = 0; i < kRequests && failures[c].empty(); ++i) {
                // A body size of its own for every request: an answer mixed up shows.
                const std::size_t size = static_cast<std::size_t>(c * kRequests + i) % 997 + 1;
                const std::string request =
                    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                    "\r\n\r\n" + std::string(size, 'b');
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
                    failures[c] = "send failed";
                    break;
                }
                const std::string expected = "POST:" + std::to_string(size);
                // Answers are short: the head and the body, whose length the head gives.
                for (;;) {
                    const std::size_t head = pending.find("\r\n\r\n");
                    if (head != std::string::npos) {
                        const std::size_t at = pending.find("Content-Length: ");
                        const std::size_t length =
                            at < head ? std::stoul(pending.substr(at + 16)) : 0;
                        if (pending.size() >= head + 4 + length) {
                            const std::string body = pending.substr(head + 4, length);
                            pending.erase(0, head + 4 + length);
                            if (body != expected) failures[c] = body + " for " + expected;
                            break;
                        }
                    }
                    char buffer[4096];
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got <= 0) {
                        failures[c] = "no answer to request " + std::to_string(i);
                        break;
                    }
                    pending.append(buffer, static_cast<std::size_t>(got));
                }
            }
            ::close(fd);
            ++done;
        });
    }
    EXPECT_TRUE(test::waitUntil([&] { return done == kClients; }, 60000));
    for (std::thread& t : clients)
        t.join();
    for (int c = 0; c < kClients; ++c)
        EXPECT_EQ(failures[c], "") << "client " << c;
}

TEST(HttpServer, AnswersLargerThanTheSendBufferArriveWholeAndInOrder) {
    EchoServer s;
    SlowReader client(s.port());
    ASSERT_TRUE(client.send(
        HttpTestClient::format("GET", "/big/12000000") + HttpTestClient::format("GET", "/big/100") +
        HttpTestClient::format("GET", "/big/70000") + HttpTestClient::format("GET", "/echo")));
    test::spinFor(300);

    const std::size_t expectedBodies = 12000000 + 100 + 70000 + 5;
    bool closed = false;
    const std::string received = client.readUntil(
        [&](const std::string& r) {
            return r.size() >= expectedBodies && r.ends_with("\r\n\r\nGET:0");
        },
        closed);
    bool cut = false;
    const std::vector<Answer> answers = splitAnswers(received, cut);
    EXPECT_FALSE(cut);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_TRUE(answers[0].body == numberedBytes(12000000)) << "the first answer is not whole";
    EXPECT_EQ(answers[1].body, numberedBytes(100));
    EXPECT_TRUE(answers[2].body == numberedBytes(70000)) << "the third answer is not whole";
    EXPECT_EQ(answers[3].body, "GET:0");
}

// A large answer is sent a piece at a time; a connection that closes after it, or is closed
// for idleness while it is still going out, closes only once all of it went.
TEST(HttpServer, ALargeAnswerGoesOutWholeBeforeItsConnectionCloses) {
    HttpLimits limits;
    limits.idleTimeout = std::chrono::milliseconds(100);
    EchoServer s(limits);
    const std::size_t big = 3000000;
    struct Case {
        const char* name;
        QByteArray requests;
        std::vector<std::size_t> bodies;
        int readAfterMs;
    };
    const Case cases[] = {
        {"closes after it",
         HttpTestClient::format("GET", "/big/3000000", {{"Connection", "close"}}),
         {big},
         0},
        {"HTTP/1.0", "GET /big/3000000 HTTP/1.0\r\n\r\n", {big}, 0},
        {"a closing request behind it",
         HttpTestClient::format("GET", "/big/3000000") +
             HttpTestClient::format("GET", "/big/10", {{"Connection", "close"}}),
         {big, 10},
         0},
        {"idle while it goes out", HttpTestClient::format("GET", "/big/3000000"), {big}, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlowReader client(s.port());
        ASSERT_TRUE(client.send(c.requests));
        if (c.readAfterMs > 0) test::spinFor(c.readAfterMs);
        bool closed = false;
        const std::string received =
            client.readUntil([](const std::string&) { return false; }, closed);
        EXPECT_TRUE(closed);
        bool cut = false;
        const std::vector<Answer> answers = splitAnswers(received, cut);
        EXPECT_FALSE(cut);
        ASSERT_EQ(answers.size(), c.bodies.size());
        for (std::size_t i = 0; i < answers.size(); ++i)
            EXPECT_TRUE(answers[i].body == numberedBytes(c.bodies[i])) << "answer " << i;
    }
}

TEST(HttpServer, ClientThatHangsUpWhileItsHandlerWaitsCostsNothing) {
    EchoServer s;
    {
        HttpTestClient client(s.port());
        client.send(HttpTestClient::format("GET", "/slow/100"));
        test::spinFor(20);
        client.close();
    }
    ASSERT_TRUE(test::spinUntil([&] { return s.finished == 1; }));
    test::spinFor(50);
    HttpTestClient again(s.port());
    EXPECT_EQ(again.request("GET", "/echo").status, 200);
}

TEST(HttpServer, RefusesBodiesOverTheLimitWith413) {
    HttpLimits limits;
    limits.maxBodyBytes = 2 * 1024 * 1024;
    EchoServer s(limits);
    const std::string big(3 * 1024 * 1024, 'a');

    struct Case {
        const char* name;
        QByteArray request;
    };
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'b') + "\r\n";
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i)
        chunked += chunk;
    chunked += "0\r\n\r\n";
    const Case cases[] = {
        {"content-length", HttpTestClient::format("POST", "/echo", {}, big)},
        {"declared only", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3145728\r\n\r\nabc"},
        {"chunked", QByteArray::fromStdString(chunked)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestClient client(s.port());
        client.send(c.request);
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->header("content-type"), "application/problem+json");
        EXPECT_EQ(nlohmann::json::parse(r->body)["instance"], "/echo");
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_TRUE(client.waitClosed());
    }
    // Exactly at the limit is fine.
    HttpTestClient client(s.port());
    EXPECT_EQ(client.request("POST", "/echo", {}, std::string(limits.maxBodyBytes, 'c')).body,
              "POST:" + std::to_string(limits.maxBodyBytes));
}

TEST(HttpServer, RefusesOversizedHeaderSections) {
    HttpLimits limits;
    limits.maxHeaderBytes = 2048;
    limits.maxHeaderCount = 10;
    EchoServer s(limits);
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 11; ++i)
        many.emplace_back("X-H" + std::to_string(i), "v");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const Case cases[] = {
        {"too many", many, 431},
        {"too large", {{"X-Big", std::string(3000, 'x')}}, 431},
        {"within limits", {{"X-Ok", std::string(1000, 'x')}}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestClient client(s.port());
        EXPECT_EQ(client.request("GET", "/echo", c.headers).status, c.status);
    }
}

TEST(HttpServer, ClosesOnRequestAndWhenIdle) {
    HttpLimits limits;
    limits.idleTimeout = std::chrono::milliseconds(200);
    EchoServer s(limits);
    {
        HttpTestClient client(s.port());
        auto r = client.request("GET", "/echo", {{"Connection", "close"}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(client.waitClosed(1000));
    }
    {
        HttpTestClient client(s.port());
        EXPECT_EQ(client.request("GET", "/echo").status, 200);
        test::spinFor(50);
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.waitClosed(2000));
    }
    {
        // A request still being handled keeps the connection open past the idle time.
        HttpTestClient client(s.port());
        client.send(HttpTestClient::format("GET", "/slow/400"));
        auto r = client.read(2000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
}

// Each request moves the idle deadline: a terminal that asks more often than the idle time
// keeps its connection for as long as it goes on, and loses it once it stops.
TEST(HttpServer, EachRequestMovesTheIdleDeadline) {
    HttpLimits limits;
    limits.idleTimeout = std::chrono::milliseconds(200);
    EchoServer s(limits);
    HttpTestClient client(s.port());
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(client.request("GET", "/echo").status, 200) << i;
        test::spinFor(120);
        ASSERT_TRUE(client.connected()) << "closed after request " << i;
    }
    EXPECT_TRUE(client.waitClosed(2000));
}

TEST(HttpServer, WritesNoBodyForHeadAnd204) {
    EchoServer s;
    HttpTestClient client(s.port());
    auto head = client.request("HEAD", "/echo");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "6");  // the length of "HEAD:0", left unsent
    EXPECT_EQ(head.body, "");
    auto empty = client.request("GET", "/empty");
    EXPECT_EQ(empty.status, 204);
    EXPECT_FALSE(empty.header("content-length"));
    EXPECT_EQ(empty.body, "");
    // Both answers were framed right: the connection still serves.
    EXPECT_EQ(client.request("GET", "/echo").body, "GET:0");
}

TEST(HttpServer, AnErrorThatEscapesTheHandlerBecomesAPlain500) {
    EchoServer s;
    HttpTestClient client(s.port());
    auto r = client.request("GET", "/throws");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error");
    EXPECT_EQ(client.request("GET", "/echo").status, 200);
}

TEST(HttpServer, CapsOpenConnections) {
    HttpLimits limits;
    limits.maxConnections = 2;
    EchoServer s(limits);
    HttpTestClient a(s.port()), b(s.port());
    ASSERT_EQ(a.request("GET", "/echo").status, 200);
    ASSERT_EQ(b.request("GET", "/echo").status, 200);
    HttpTestClient c(s.port());
    auto refused = c.read(2000);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    a.close();
    ASSERT_TRUE(test::spinUntil([&] { return s.server.connectionCount() == 1; }));
    HttpTestClient d(s.port());
    EXPECT_EQ(d.request("GET", "/echo").status, 200);
}

TEST(HttpServer, SeesIpv4ClientsOfTheDualStackWildcardUnmapped) {
    EchoServer s({}, QHostAddress::Any);
    HttpTestClient client(s.port());
    ASSERT_EQ(client.request("GET", "/echo").status, 200);
    EXPECT_EQ(s.seenPeers, (std::vector<std::string>{"127.0.0.1 loopback"}));
}

TEST(HttpServer, HandsAcceptedUpgradesToTheRoute) {
    EchoServer s;
    QWebSocket ws;
    QString reply;
    QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString& m) { reply = m; });
    ws.open(QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=t1&role=pos").arg(s.port())));
    ASSERT_TRUE(test::spinUntil([&] { return ws.state() == QAbstractSocket::ConnectedState; }));
    ASSERT_TRUE(test::spinUntil([&] { return s.sockets.size() == 1; }));
    EXPECT_EQ(s.sockets[0].second.queryParam("deviceId"), "t1");
    EXPECT_EQ(s.sockets[0].second.queryParam("role"), "pos");
    ws.sendTextMessage("hi");
    ASSERT_TRUE(test::spinUntil([&] { return !reply.isEmpty(); }));
    EXPECT_EQ(reply, "echo:hi");
    EXPECT_EQ(s.server.connectionCount(), 0);  // a WebSocket is no HTTP connection
}

// A client frame as it goes on the wire: final, text, masked.
QByteArray maskedTextFrame(const QByteArray& text) {
    QByteArray frame;
    frame.append(char(0x81));
    frame.append(char(0x80 | text.size()));  // short texts only
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (int i = 0; i < text.size(); ++i)
        frame.append(char(text[i] ^ mask[i % 4]));
    return frame;
}

// A terminal talks as soon as its handshake is answered, while the socket may still be on its
// way to the route: nothing it sends may be lost or reordered.
TEST(HttpServer, FramesSentRightAfterTheHandshakeReachTheRoute) {
    EchoServer s;
    for (int round = 0; round < 20; ++round) {
        HttpTestClient client(s.port());
        client.send(HttpTestClient::format("GET", "/ws?deviceId=t1&role=pos", wsUpgradeHeaders()));
        const auto handshake = client.read();
        ASSERT_TRUE(handshake);
        ASSERT_EQ(handshake->status, 101);
        QByteArray frames;
        for (const char* m : {"one", "two", "three"})
            frames += maskedTextFrame(m);
        client.send(frames);
        ASSERT_TRUE(test::spinUntil([&] { return client.pending().contains("echo:three"); }))
            << "round " << round << ": " << client.pending().toStdString();
        const QByteArray echoed = client.pending();
        const auto one = echoed.indexOf("echo:one");
        const auto two = echoed.indexOf("echo:two");
        EXPECT_NE(one, -1);
        EXPECT_LT(one, two);
        EXPECT_LT(two, echoed.indexOf("echo:three"));
    }
}

// Nagle's algorithm would hold a second small write (an answer's body sent apart, a frame after
// a frame) until the client's delayed ACK: tens of milliseconds on a LAN.
TEST(HttpServer, AcceptedConnectionsAndTheirWebSocketsSendWithoutDelay) {
    TcpListener listener(HttpLimits{});
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    ASSERT_TRUE(test::spinUntil([&] { return listener.hasPendingConnections(); }));
    QTcpSocket* accepted = listener.nextPendingConnection();
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);

    EchoServer s;
    QWebSocket ws;
    ws.open(QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=t1&role=pos").arg(s.port())));
    ASSERT_TRUE(test::spinUntil([&] { return s.sockets.size() == 1; }));
    auto* underneath = s.sockets[0].first->findChild<QTcpSocket*>();
    ASSERT_NE(underneath, nullptr);
    EXPECT_EQ(underneath->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
}

TEST(HttpServer, RefusesUpgradesThatNoRouteAccepts) {
    EchoServer s;
    HttpTestClient client(s.port());
    client.send(HttpTestClient::format("GET", "/echo", wsUpgradeHeaders()));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);  // the route's plain answer, then the connection ends
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(s.sockets.empty());

    HttpTestClient plain(s.port());
    auto notUpgraded = plain.request("GET", "/ws?deviceId=t1&role=pos");
    EXPECT_EQ(notUpgraded.status, 426);

    // A route that has to wait cannot take the connection over.
    HttpTestClient waiting(s.port());
    auto refused = waiting.request("GET", "/slow/20", wsUpgradeHeaders());
    EXPECT_EQ(refused.status, 400) << refused.raw;
    EXPECT_TRUE(waiting.waitClosed());
    // Its handler still runs to the end, as for a client that hung up.
    EXPECT_TRUE(test::spinUntil([&] { return s.finished == 1; }));
}

// "Upgrade: websocket" without "Connection: Upgrade" asks for no switch: Qt serves it as a
// plain request, and so must we (a connection let go for a switch that never comes would hang).
TEST(HttpServer, ServesAnUpgradeFieldWithoutConnectionUpgradeAsAPlainRequest) {
    EchoServer s;
    HttpTestClient client(s.port());
    for (int i = 0; i < 2; ++i) {
        const auto r = client.request("GET", "/echo", {{"Upgrade", "websocket"}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "GET:0");
    }
    EXPECT_TRUE(s.sockets.empty());
}

TEST(HttpServer, AcceptedWebSocketsOutliveTheServer) {
    auto s = std::make_unique<EchoServer>();
    QWebSocket client;
    client.open(QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=t1&role=pos").arg(s->port())));
    ASSERT_TRUE(test::spinUntil([&] { return s->sockets.size() == 1; }));
    std::unique_ptr<QWebSocket> accepted = std::move(s->sockets[0].first);
    s.reset();
    QString got;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& m) { got = m; });
    accepted->sendTextMessage("still here");
    EXPECT_TRUE(test::spinUntil([&] { return got == "still here"; }));
    accepted->close();
    EXPECT_TRUE(
        test::spinUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
}

TEST(HttpServer, KeepsConnectionsAsTheHttpVersionAsks) {
    EchoServer s;
    struct Case {
        const char* name;
        QByteArray request;
        std::optional<std::string> connectionHeader;
        bool staysOpen;
    };
    const Case cases[] = {
        {"HTTP/1.1", "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n", std::nullopt, true},
        {"HTTP/1.1 close", "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close",
         false},
        {"HTTP/1.0", "GET /echo HTTP/1.0\r\n\r\n", "close", false},
        {"HTTP/1.0 keep-alive", "GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         "keep-alive", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestClient client(s.port());
        client.send(c.request);
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "GET:0");
        EXPECT_EQ(r->header("connection"), c.connectionHeader);
        if (c.staysOpen) {
            client.send(c.request);
            auto again = client.read();
            ASSERT_TRUE(again);
            EXPECT_EQ(again->status, 200);
        } else {
            EXPECT_TRUE(client.waitClosed());
        }
    }
}

// Qt's parser reads a Content-Length it cannot parse as none and takes a lone LF for a line
// end, so a doubtful head could turn the bytes after it into a request of their own. Each of
// these is refused before it reaches a handler, and nothing sent after it is served.
TEST(HttpServer, RefusesMalformedHeadsAndServesNothingAfterThem) {
    EchoServer s;
    const std::string next = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string instance;  // of the problem body
    };
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
    const Case cases[] = {
        {"asterisk target outside OPTIONS", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", "*"},
        {"target without leading slash", "GET x HTTP/1.1\r\nHost: t\r\n\r\n", "x"},
        {"authority form", "CONNECT t:443 HTTP/1.1\r\nHost: t\r\n\r\n", "t:443"},
        {"scheme we do not serve", "GET ftp://t/echo HTTP/1.1\r\n\r\n", "ftp://t/echo"},
        {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), "/a\x01"},
        {"negative Content-Length", post + "Content-Length: -1\r\n\r\n", "/echo"},
        {"Content-Length with a sign", post + "Content-Length: +3\r\n\r\nabc", "/echo"},
        {"Content-Length in exponent form", post + "Content-Length: 1e1\r\n\r\n", "/echo"},
        {"empty Content-Length", post + "Content-Length:\r\n\r\n", "/echo"},
        {"Content-Length list", post + "Content-Length: 3, 3\r\n\r\nabc", "/echo"},
        {"differing Content-Lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "/echo"},
        {"Content-Length with Transfer-Encoding",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "/echo"},
        {"unknown Transfer-Encoding", post + "Transfer-Encoding: gzip\r\n\r\n", "/echo"},
        {"lone LF line ends", "GET /echo HTTP/1.1\nHost: t\n\n", "/echo"},
        {"lone CR", "GET /echo HTTP/1.1\r\nHost: t\rX: y\r\n\r\n", "/echo"},
        {"folded header line", "GET /echo HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", "/echo"},
        {"field without colon", "GET /echo HTTP/1.1\r\nHost t\r\n\r\n", "/echo"},
        {"blank before colon", "GET /echo HTTP/1.1\r\nHost : t\r\n\r\n", "/echo"},
        {"NUL in a value", std::string("GET /echo HTTP/1.1\r\nX-A: a") + '\0' + "b\r\n\r\n",
         "/echo"},
        {"two Host fields", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "/echo"},
        {"HTTP/2.0", "GET /echo HTTP/2.0\r\n\r\n", "/echo"},
        {"two blanks in the request line", "GET  /echo HTTP/1.1\r\n\r\n", ""},
        {"method with a quote", "GE\"T /echo HTTP/1.1\r\n\r\n", "/echo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestClient client(s.port());
        client.send(QByteArray::fromStdString(c.head + next));
        const auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
        EXPECT_EQ(r->header("content-type"), "application/problem+json");
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_EQ(nlohmann::json::parse(r->body)["instance"], c.instance);
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(client.pending(), "") << "nothing after the refusal";
    }
    EXPECT_TRUE(s.seenPeers.empty()) << "no handler ran";
}

TEST(HttpServer, ServesEveryTargetFormAndFramingHttpAllows) {
    EchoServer s;
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"absolute form", "GET http://t:1/echo?x=1 HTTP/1.1\r\nHost: t\r\n\r\n", 200, "GET:0"},
        {"empty lines before the request line", "\r\n\r\nGET /echo HTTP/1.1\r\nHost: t\r\n\r\n",
         200, "GET:0"},
        {"the same Content-Length twice",
         "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200, "POST:3"},
        {"chunked in any letter case",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
         "POST:3"},
        {"obs-text in a value", "GET /echo HTTP/1.1\r\nX-Name: Oʻzbek\t \r\n\r\n", 200, "GET:0"},
        // Reaches the handler, which has no route for it.
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 404, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestClient client(s.port());
        client.send(QByteArray::fromStdString(c.request));
        const auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        if (c.body) {
            EXPECT_EQ(r->body, c.body);
        }
        EXPECT_TRUE(client.connected());
    }
}

// Every byte of a trickling head keeps the idle timer from firing; the head's own deadline
// runs from its first byte.
TEST(HttpServer, ClosesAHeadThatDoesNotArriveInTime) {
    HttpLimits limits;
    limits.headTimeout = std::chrono::milliseconds(400);
    EchoServer s(limits);
    {
        HttpTestClient client(s.port());
        const std::string head = "GET /echo HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(60, 'x');
        std::optional<kelmor::test::RawResponse> r;
        for (const char c : head) {
            client.send(QByteArray(1, c));
            if ((r = client.read(50))) break;
        }
        ASSERT_TRUE(r) << "still open after the whole trickle";
        EXPECT_EQ(r->status, 408);
        EXPECT_EQ(r->header("content-type"), "application/problem+json");
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_TRUE(client.waitClosed());
    }
    {
        // Each head arrives in time, though the connection lives longer than the deadline.
        HttpTestClient client(s.port());
        for (int i = 0; i < 3; ++i) {
            client.send("GET /echo HTTP/1.1\r\n");
            test::spinFor(250);
            client.send("Host: t\r\n\r\n");
            const auto r = client.read();
            ASSERT_TRUE(r) << i;
            EXPECT_EQ(r->status, 200);
        }
    }
    EXPECT_EQ(s.seenPeers.size(), 3u);
}

// The connections' thread waits for this thread to decide an upgrade. A server ended while it
// waits (this thread busy elsewhere until then) must not wait for it forever: the client is
// answered or cut, and the end comes.
TEST(HttpServer, EndingTheServerWhileAnUpgradeWaitsForItsDecisionHangsNothing) {
    auto s = std::make_unique<EchoServer>();
    const quint16 port = s->port();
    std::atomic<bool> sent{false};
    std::atomic<bool> ended{false};
    std::thread client([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            const QByteArray request =
                HttpTestClient::format("GET", "/ws?deviceId=t1&role=pos", wsUpgradeHeaders());
            (void)::send(fd, request.constData(), static_cast<std::size_t>(request.size()), 0);
            sent = true;
            char buffer[512];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
        sent = true;
        ::close(fd);
        ended = true;
    });
    // This thread does not look at its events: the decision stays unmade.
    while (!sent)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.reset();
    EXPECT_TRUE(test::spinUntil([&] { return ended.load(); }));
    client.join();
}

// A client may send its requests and shut its sending side straight away: the end of what it
// sends is not the end of what it is owed. Every answer is written, then the connection closes.
TEST(HttpServer, AnswersEverythingOwedToAClientThatShutsItsSendingSide) {
    EchoServer s;
    const std::string big = numberedBytes(3 * 1024 * 1024);
    struct Case {
        const char* what;
        QByteArray requests;
        std::vector<std::string> bodies;
    };
    const std::vector<Case> cases{
        {"an answer made at once", HttpTestClient::format("GET", "/echo"), {"GET:0"}},
        {"an answer that waits", HttpTestClient::format("GET", "/slow/100"), {"GET /slow/100"}},
        {"a body", HttpTestClient::format("POST", "/slow/50", {}, "abc"), {"POST /slow/50"}},
        {"pipelined, the first one waiting",
         HttpTestClient::format("GET", "/slow/100") + HttpTestClient::format("GET", "/echo"),
         {"GET /slow/100", "GET:0"}},
        {"an answer larger than the socket buffers",
         HttpTestClient::format("GET", "/big/" + std::to_string(big.size())),
         {big}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpTestClient client(s.port());
        client.send(c.requests);
        ASSERT_EQ(::shutdown(static_cast<int>(client.socket().socketDescriptor()), SHUT_WR), 0);
        for (const std::string& body : c.bodies) {
            const auto answer = client.read(10000);
            ASSERT_TRUE(answer) << client.pending().left(300).toStdString();
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body.size(), body.size());
            EXPECT_TRUE(answer->body == body);
        }
        EXPECT_TRUE(client.waitClosed());
    }
}

// A WebSocket takes its connection whole, so an upgrade sent behind a request not answered yet
// cannot be honoured: the request is answered, then the upgrade refused, in that order, however
// soon the first answer is ready. Sent after the answer came, an upgrade is honoured.
TEST(HttpServer, AnswersARequestAndRefusesTheUpgradeSentBehindIt) {
    EchoServer s;
    for (const char* first : {"/slow/100", "/echo"}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(first) + ", round " + std::to_string(round));
            HttpTestClient client(s.port());
            client.send(
                HttpTestClient::format("GET", first) +
                HttpTestClient::format("GET", "/ws?deviceId=t1&role=pos", wsUpgradeHeaders()));
            const auto answered = client.read();
            ASSERT_TRUE(answered) << client.pending().toStdString();
            EXPECT_EQ(answered->status, 200);
            const auto refused = client.read();
            ASSERT_TRUE(refused) << client.pending().toStdString();
            EXPECT_EQ(refused->status, 400);
            EXPECT_NE(refused->body.find("WebSocket upgrade while answers are pending"),
                      std::string::npos)
                << refused->body;
            EXPECT_TRUE(client.waitClosed());
        }
    }
    EXPECT_TRUE(s.sockets.empty());

    HttpTestClient client(s.port());
    EXPECT_EQ(client.request("GET", "/echo").status, 200);
    client.send(HttpTestClient::format("GET", "/ws?deviceId=t2&role=pos", wsUpgradeHeaders()));
    const auto switched = client.read();
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->status, 101);
    EXPECT_TRUE(test::spinUntil([&] { return s.sockets.size() == 1; }));
}

// A refused client may go on sending a while (the rest of its request is read and dropped), and
// its connection ends as soon as the client hangs up, not at the end of the linger time.
TEST(HttpServer, ARefusedConnectionEndsWhenItsClientHangsUp) {
    HttpLimits limits;
    limits.maxBodyBytes = 1024;
    limits.lingerTimeout = std::chrono::minutes(5);
    EchoServer s(limits);
    HttpTestClient client(s.port());
    client.send(HttpTestClient::format("POST", "/echo", {}, std::string(4096, 'x')));
    const auto refused = client.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    // Qt's client hangs up once the server has shut its side.
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(test::spinUntil([&] { return s.server.connectionCount() == 0; }));
}
