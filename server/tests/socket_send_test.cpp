#include "server/core/services/socket_send.h"

#include "tests/support/event_loop.h"
#include "tests/support/small_window_socket.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace kelmor {
namespace {

using test::spinUntil;

// Connections of a loopback server whose peers have a small window and read only when asked,
// with a send buffer so small that the system takes part of a write and Qt's buffer the rest.
struct CrampedConnections {
    explicit CrampedConnections(int count) {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        for (int i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<test::SmallWindowSocket>(server.serverPort()));
            EXPECT_TRUE(peers.back()->connected());
            EXPECT_TRUE(spinUntil([&] { return server.hasPendingConnections(); }));
            QTcpSocket* socket = server.nextPendingConnection();
            const int small = 4096;
            ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_SNDBUF,
                         &small, sizeof small);
            sockets.push_back(socket);
        }
    }

    // What each peer has received until each has `size` bytes or the time is up.
    std::vector<std::string> readAll(std::size_t size) {
        std::vector<std::string> got(peers.size());
        spinUntil(
            [&] {
                bool all = true;
                for (std::size_t i = 0; i < peers.size(); ++i) {
                    char buffer[16384];
                    for (ssize_t n;
                         (n = ::recv(peers[i]->fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
                        got[i].append(buffer, static_cast<std::size_t>(n));
                    }
                    all = all && got[i].size() >= size;
                }
                return all;
            },
            10000);
        return got;
    }

    QTcpServer server;
    std::vector<std::unique_ptr<test::SmallWindowSocket>> peers;
    std::vector<QTcpSocket*> sockets;
};

// Few sockets are written to on the calling thread, many with helper threads; either way every
// socket gets every write whole and in order, including what the system did not take at once
// and what was written while an earlier write still waited in Qt's buffer.
TEST(SocketSend, SendToAllDeliversEveryWriteWholeAndInOrder) {
    for (const int count : {3, 60}) {
        SCOPED_TRACE(count);
        CrampedConnections c(count);
        ASSERT_EQ(c.sockets.size(), static_cast<std::size_t>(count));
        std::string expected;
        char fill = 'a';
        for (const std::size_t size : {100, 20000, 70000, 5, 30000}) {
            const std::string bytes(size, fill++);
            sendToAll(c.sockets, bytes.data(), bytes.size());
            expected += bytes;
        }
        const std::vector<std::string> got = c.readAll(expected.size());
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].size(), expected.size());
            EXPECT_TRUE(got[i] == expected);
        }
    }
}

}  // namespace
}  // namespace kelmor
