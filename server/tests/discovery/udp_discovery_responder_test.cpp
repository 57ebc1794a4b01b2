// The UDP discovery responder over real loopback sockets: the exact answer, what gets none, the
// address choice, and a taken port.
#include "server/discovery/udp_discovery_responder.h"

#include "tests/support/event_loop.h"
#include "tests/support/log_capture.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <cstdint>

using namespace kelmor;

namespace {
const char* kResponderDeviceId = "3f2a9c1e-5b7d-4e11-9a3c-0d1e2f3a4b5c";

// Port 0 lets the system pick a free port, which boundPort() then tells, and the fixed list keeps
// results independent of the machine's interfaces. The inner lambda captures by copy because the
// parameter is gone once this function returns.
UdpDiscoveryOptions injected(std::vector<std::string> addresses) {
    UdpDiscoveryOptions o;
    o.port = 0;
    o.localAddresses = [addresses] { return addresses; };
    return o;
}

// A terminal on loopback: sends one datagram and collects what comes back.
struct Terminal {
    QUdpSocket socket;
    Terminal() { socket.bind(QHostAddress::LocalHost, 0); }
    void send(const QByteArray& payload, quint16 port) {
        socket.writeDatagram(payload, QHostAddress::LocalHost, port);
    }
    std::optional<QByteArray> reply(int waitMs) {
        // Spinning the event loop also gives the responder, on the same thread, its chance to read
        // the request and answer. The result is ignored because the next line checks again;
        // nullopt means that nothing arrived in time.
        test::spinUntil([&] { return socket.hasPendingDatagrams(); }, waitMs);
        if (!socket.hasPendingDatagrams()) return std::nullopt;
        return socket.receiveDatagram().data();
    }
};
}  // namespace

TEST(PickReachableAddress, ScoresEachLocalAddressAgainstTheRequester) {
    struct Case {
        const char* what;
        std::vector<std::string> locals;
        const char* requester;
        const char* chosen;
    };
    // The labels carry the scores. In the first and third cases the winner is listed second, so
    // taking the first address would fail; in the tie both score 55 and position decides. 172.17
    // lies in the virtual range, 172.15 just below it. The zero for IPv6 still has to win over an
    // empty result.
    const Case cases[] = {
        {"same /24 (100) beats 10/8 (55)",
         {"10.0.0.5", "192.168.1.20"},
         "192.168.1.50",
         "192.168.1.20"},
        {"same /16 (80) beats 10/8 (55)",
         {"192.168.56.1", "10.0.0.5"},
         "192.168.1.50",
         "192.168.56.1"},
        {"a virtual range (10) loses to 192.168/16 (60)",
         {"172.17.0.1", "192.168.0.7"},
         "10.1.2.3",
         "192.168.0.7"},
        {"a tie goes to the first listed", {"10.0.0.5", "10.9.9.9"}, "192.168.1.50", "10.0.0.5"},
        {"172.15 is no virtual range (30 beats nothing)",
         {"172.15.0.1", "fe80::1"},
         "10.1.2.3",
         "172.15.0.1"},
        {"IPv6 scores 0 and still beats no address", {"2001:db8::5"}, "10.1.2.3", "2001:db8::5"},
        {"no local address", {}, "10.1.2.3", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pickReachableAddress(c.locals, c.requester), c.chosen);
    }
}

TEST(UdpDiscoveryResponder, AnswersTheRequestWithTheServerDescription) {
    UdpDiscoveryResponder responder(28080, "0.0.0.0", kResponderDeviceId, std::nullopt,
                                    injected({"10.0.0.5", "192.168.1.20"}));
    responder.start();
    ASSERT_TRUE(responder.isBound());
    Terminal terminal;
    // The request is recognised despite its trailing newline.
    terminal.send("KELMOR-DISCOVER\n", responder.boundPort());
    const auto reply = terminal.reply(3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->toStdString(), std::string("{\"baseUrl\":\"http://192.168.1.20:28080\","
                                                "\"deviceId\":\"") +
                                        kResponderDeviceId + "\",\"apiBase\":\"/api/v1/pos\"}");
}

TEST(UdpDiscoveryResponder, NamesTheBranchWhenOneIsSelected) {
    UdpDiscoveryResponder responder(28080, "0.0.0.0", kResponderDeviceId, "branch-7",
                                    injected({"192.168.1.20"}));
    responder.start();
    // Calling replyFor directly lets the test name a sender on the LAN, which a loopback socket
    // could not be.
    const auto reply = responder.replyFor("KELMOR-DISCOVER", QHostAddress("192.168.1.50"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->toStdString(),
              std::string("{\"baseUrl\":\"http://192.168.1.20:28080\","
                          "\"deviceId\":\"") +
                  kResponderDeviceId + "\",\"branchId\":\"branch-7\",\"apiBase\":\"/api/v1/pos\"}");
}

TEST(UdpDiscoveryResponder, IgnoresAnythingButTheExactRequest) {
    UdpDiscoveryResponder responder(28080, "0.0.0.0", kResponderDeviceId, std::nullopt,
                                    injected({"192.168.1.20"}));
    responder.start();
    Terminal terminal;
    // The word is matched with regard to case. Silence can be shown only by waiting, so this check
    // takes its full 300 ms.
    terminal.send("kelmor-discover", responder.boundPort());
    EXPECT_FALSE(terminal.reply(300));

    const QHostAddress lan("192.168.1.50");
    // One letter too many, nothing at all, and two payloads that are not valid UTF-8. The request
    // has 15 characters, so length 16 takes in the 0xff byte; a decoder that dropped bad bytes
    // would be left with the exact word and answer.
    for (const QByteArray& payload :
         {QByteArray("KELMOR-DISCOVERY"), QByteArray(""), QByteArray("KELMOR-DISCOVER\xff", 16),
          QByteArray("\xc3\x28KELMOR-DISCOVER")}) {
        SCOPED_TRACE(payload.toHex().toStdString());
        EXPECT_FALSE(responder.replyFor(payload, lan));
    }
    // Whitespace is stripped at both ends before the comparison.
    EXPECT_TRUE(responder.replyFor("  KELMOR-DISCOVER\r\n", lan));
}

TEST(UdpDiscoveryResponder, AnswersOnlySendersOnTheLocalNetwork) {
    struct Case {
        const char* sender;
        bool answered;
    };
    const Case cases[] = {
        {"127.0.0.1", true},       {"127.8.9.10", true},
        {"10.20.30.40", true},     {"172.16.0.9", true},
        {"172.31.255.1", true},    {"192.168.200.1", true},
        {"169.254.3.4", true},     {"::1", true},
        {"fe80::1", true},         {"fd12:3456::1", true},
        {"::ffff:10.1.1.1", true}, {"8.8.8.8", false},
        {"172.32.0.1", false},     {"100.64.0.1", false},
        {"203.0.113.9", false},    {"2001:db8::1", false},
        {"::ffff:8.8.4.4", false}, {"224.0.0.251", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender);
        // A new responder for each sender, so that the answer limit cannot carry over from one
        // case to the next.
        UdpDiscoveryResponder responder(28080, "0.0.0.0", kResponderDeviceId, std::nullopt,
                                        injected({"192.168.1.20"}));
        responder.start();
        EXPECT_EQ(responder.replyFor("KELMOR-DISCOVER", QHostAddress(c.sender)).has_value(),
                  c.answered);
    }
}

TEST(UdpDiscoveryResponder, LimitsTheAnswersToOneSender) {
    std::int64_t micros = 0;
    UdpDiscoveryOptions options = injected({"192.168.1.20"});
    // The clock reads the local variable by reference, in microseconds. It stands still during the
    // loop below, so all 50 requests arrive at one instant and no allowance can grow back between
    // them.
    options.clock = [&] { return micros; };
    UdpDiscoveryResponder responder(28080, "0.0.0.0", kResponderDeviceId, std::nullopt, options);
    responder.start();
    const QHostAddress flooder("192.168.1.50");
    int answered = 0;
    for (int i = 0; i < 50; ++i)
        answered += responder.replyFor("KELMOR-DISCOVER", flooder).has_value() ? 1 : 0;
    // The two bounds leave the exact allowance open: some requests of the burst are answered, but
    // fewer than ten.
    EXPECT_LT(answered, 10);
    EXPECT_GT(answered, 0);
    // Another terminal is not held back by the first, and the first is answered again later.
    EXPECT_TRUE(responder.replyFor("KELMOR-DISCOVER", QHostAddress("192.168.1.51")));
    // Five seconds in microseconds, enough for the same sender to be answered again.
    micros += 5'000'000;
    EXPECT_TRUE(responder.replyFor("KELMOR-DISCOVER", flooder));
}

TEST(UdpDiscoveryResponder, OffersTheAddressTheServerIsBoundTo) {
    struct Case {
        const char* host;
        std::vector<std::string> locals;
        const char* sender;
        std::optional<std::string> baseUrl;
    };
    const Case cases[] = {
        {"192.168.1.20", {"10.0.0.5", "192.168.1.20"}, "10.0.0.9", "http://192.168.1.20:28080"},
        {"127.0.0.1", {"192.168.1.20"}, "127.0.0.1", "http://127.0.0.1:28080"},
        {"::", {"192.168.1.20"}, "192.168.1.50", "http://192.168.1.20:28080"},
        {"0.0.0.0", {"fd00::20"}, "10.0.0.9", "http://[fd00::20]:28080"},
        // Knowing no address of its own, the server can still name loopback to loopback.
        {"0.0.0.0", {}, "127.0.0.1", "http://127.0.0.1:28080"},
        {"0.0.0.0", {}, "192.168.1.50", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " from " + c.sender);
        UdpDiscoveryResponder responder(28080, c.host, kResponderDeviceId, std::nullopt,
                                        injected(c.locals));
        responder.start();
        const auto reply = responder.replyFor("KELMOR-DISCOVER", QHostAddress(c.sender));
        // Ends the test on a mismatch, so the optional baseUrl is dereferenced below only when it
        // holds a value.
        ASSERT_EQ(reply.has_value(), c.baseUrl.has_value());
        if (reply) {
            // The closing quote is part of the prefix, so a longer port or an added path would not
            // pass.
            EXPECT_TRUE(reply->toStdString().starts_with("{\"baseUrl\":\"" + *c.baseUrl + "\""))
                << reply->toStdString();
        }
    }
}

TEST(UdpDiscoveryResponder, ATakenPortIsLoggedAndLeavesItUnbound) {
    QUdpSocket holder;
    // The system chooses a free port and this socket keeps it, so the responder's bind to the same
    // number must fail without relying on a fixed port.
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 0));
    test::LogCapture log("udp_discovery");
    UdpDiscoveryOptions options = injected({"192.168.1.20"});
    options.port = holder.localPort();
    UdpDiscoveryResponder responder(28080, "0.0.0.0", kResponderDeviceId, std::nullopt, options);
    responder.start();
    EXPECT_FALSE(responder.isBound());
    // Selected by the opening text alone, since the reason after it may differ between platforms.
    const auto warnings = log.messages(LogLevel::Warning, "UDP discovery bind failed: ");
    EXPECT_EQ(warnings.size(), 1u);
    // The listening message must not appear when the bind failed.
    EXPECT_TRUE(log.messages(LogLevel::Info).empty());
    // Stopping an unbound responder is nothing to do.
    responder.stop();
}

TEST(UdpDiscoveryResponder, LogsWhereItListensAndClosesOnStop) {
    test::LogCapture log("udp_discovery");
    UdpDiscoveryResponder responder(28080, "0.0.0.0", kResponderDeviceId, std::nullopt,
                                    injected({"10.0.0.5", "192.168.1.20"}));
    responder.start();
    // Kept in a local because the port is needed after stop(), to show that nothing answers there
    // any more.
    const quint16 port = responder.boundPort();
    // The addresses are logged in the order the list function returned them, not by score.
    EXPECT_EQ(log.messages(LogLevel::Info),
              std::vector<std::string>{"UDP discovery listening on :" + std::to_string(port) +
                                       ", local IPs=[10.0.0.5, 192.168.1.20]"});
    responder.start();  // already bound: nothing
    EXPECT_EQ(responder.boundPort(), port);

    responder.stop();
    EXPECT_FALSE(responder.isBound());
    Terminal terminal;
    terminal.send("KELMOR-DISCOVER", port);
    EXPECT_FALSE(terminal.reply(300));
}

TEST(UdpDiscoveryResponder, AFailedInterfaceListingLeavesTheListEmpty) {
    UdpDiscoveryOptions options = injected({});
    // Listing the interfaces may throw. start() has to absorb that and still bind, leaving an
    // empty list, with which a loopback sender can still be answered.
    options.localAddresses = []() -> std::vector<std::string> {
        throw std::runtime_error("netlink refused");
    };
    UdpDiscoveryResponder responder(28080, "0.0.0.0", kResponderDeviceId, std::nullopt, options);
    responder.start();
    EXPECT_TRUE(responder.isBound());
    EXPECT_TRUE(responder.localAddresses().empty());
}

TEST(UdpDiscoveryResponder, TheMachineListLeavesLoopbackAndLinkLocalOut) {
    // Runs against the real interfaces, so the number of addresses varies; on a machine with none
    // to offer the loop body does not run and the test passes.
    for (const std::string& address : machineAddresses()) {
        SCOPED_TRACE(address);
        const QHostAddress a(QString::fromStdString(address));
        // Text that does not parse gives a null QHostAddress, which would slip through the two
        // checks that follow.
        EXPECT_FALSE(a.isNull());
        EXPECT_FALSE(a.isLoopback());
        EXPECT_FALSE(a.isLinkLocal());
    }
}
