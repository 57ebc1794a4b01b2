// The HTTP transport on real sockets: order of answers, limits, keep-alive, closing, the
// WebSocket hand-off and binding.
#include "server/rest/http_server.h"

#include "server/rest/problem.h"
#include "tests/support/event_loop.h"
#include "tests/support/http_test_client.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QTimer>
#include <QWebSocket>

#include <nlohmann/json.hpp>

using namespace kelmor;
using kelmor::test::HttpTestClient;

namespace {

QCoro::Task<void> sleepMs(int ms) {
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await t;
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
                                                            const HttpRequest& req) {
                QWebSocket* raw = ws.get();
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

TEST(HttpServer, RefusesUpgradesThatNoRouteAccepts) {
    EchoServer s;
    HttpTestClient client(s.port());
    client.send(HttpTestClient::format("GET", "/echo",
                                       {{"Upgrade", "websocket"},
                                        {"Connection", "Upgrade"},
                                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                        {"Sec-WebSocket-Version", "13"}}));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);  // the route's plain answer, then the connection ends
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(s.sockets.empty());

    HttpTestClient plain(s.port());
    auto notUpgraded = plain.request("GET", "/ws?deviceId=t1&role=pos");
    EXPECT_EQ(notUpgraded.status, 426);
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
