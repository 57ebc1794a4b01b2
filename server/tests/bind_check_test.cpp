// Where the LAN server may bind: only this machine's addresses, never the program's own other
// ports, never an address another program holds; the port the server holds now is not probed.
#include "server/rest/bind_check.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kelmor {
namespace {

std::string bindRefusal(const std::string& host, int port, const BindCheckRules& rules) {
    try {
        checkBindAddress(host, port, rules);
        return {};
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

TEST(BindCheck, RefusesWhatTheServerMustNotOrCannotTake) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    const int held = holder.serverPort();
    QTcpServer freeProbe;
    ASSERT_TRUE(freeProbe.listen(QHostAddress::LocalHost, 0));
    const int free = freeProbe.serverPort();
    freeProbe.close();
    const BindCheckRules rules{.reservedPorts = {28082, 8021}, .currentPort = 28080};
    struct Case {
        std::string host;
        int port;
        const char* refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"127.0.0.1", free, ""},
        {"0.0.0.0", free, ""},
        {"127.0.0.1", 0, "Port 1..65535"},
        {"127.0.0.1", 65536, "Port 1..65535"},
        {"127.0.0.1", 28082, "Port 28082 serverning o'z xizmati"},
        {"0.0.0.0", 8021, "Port 8021 serverning o'z xizmati"},
        {"127.0.0.1", held, "band yoki ochib bo'lmaydi"},
        // The port the server holds now is given up when it stops: not probed.
        {"127.0.0.1", 28080, ""},
        {"pos.local", free, "Host shu kompyuterning IP manzili"},
        {"203.0.113.7", free, "Host shu kompyuterning IP manzili"},
        {"127.0.0.1; rm -rf /", free, "Host shu kompyuterning IP manzili"},
        {"", free, "Host shu kompyuterning IP manzili"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        const std::string refusal = bindRefusal(c.host, c.port, rules);
        if (*c.refusal == '\0')
            EXPECT_EQ(refusal, "");
        else
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
}

TEST(BindCheck, AnAddressOfOneOfThisMachinesInterfacesIsAccepted) {
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback()) continue;
        EXPECT_EQ(bindRefusal(address.toString().toStdString(), 28080, {.currentPort = 28080}), "");
        return;
    }
    GTEST_SKIP() << "no IPv4 interface besides the loopback";
}

}  // namespace
}  // namespace kelmor
