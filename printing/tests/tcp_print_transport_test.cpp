/*
 * Sends documents through TcpPrintTransport to listeners on the loopback address and checks what
 * arrives, or which error comes back when the printer refuses, does not answer, stops reading or
 * hangs up. The transport's two durations are the limit for connecting and the limit for writing;
 * a timeout test shortens just the one it is about to 300 ms, so the other cannot be what fired.
 * Network failures must be transient, while a port number outside the valid range is final. The
 * sockets are driven by the event loop, so the tests spin it until the expected data has arrived.
 */
#include "printing/src/transport/print_transport_factory.h"
#include "printing/src/transport/tcp_print_transport.h"
#include "printing/tests/transport_test_support.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_tcp_printer.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <optional>
#include <string>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using test::closedPort;
using test::FakeTcpPrinter;
using test::sendError;

// Zeros, control bytes and values above 127 are all included, so a text conversion or a stop at
// the first zero on the way to the printer would change the result.
QByteArray everyByteValue(int repeat) {
    QByteArray bytes;
    for (int r = 0; r < repeat; ++r) {
        for (int b = 0; b < 256; ++b)
            bytes.append(static_cast<char>(b));
    }
    return bytes;
}

TEST(TcpPrintTransport, EachSendDeliversItsExactBytesOnItsOwnConnection) {
    FakeTcpPrinter printer;
    TcpPrintTransport transport("127.0.0.1", printer.port(), 4000ms, 8000ms);
    const QByteArray small = everyByteValue(1);
    const QByteArray large = everyByteValue(4096);  // 1 MiB: several socket buffers
    test::runTask(transport.send(small));
    test::runTask(transport.send(large));
    // A finished send means the bytes have left the transport, not that the printer has read them,
    // so the test waits for both documents before it looks at them.
    ASSERT_TRUE(test::spinUntil([&] { return printer.received().size() == 2; }));
    EXPECT_EQ(printer.received()[0], small);
    EXPECT_EQ(printer.received()[1], large);
    // Two accepted connections for two sends: the second did not reuse the first.
    EXPECT_EQ(printer.acceptedCount(), 2);
}

TEST(TcpPrintTransport, RefusedConnectionFailsTransientNamingTheEndpoint) {
    // With no listener on the port, loopback refuses at once, so the 4000 ms connect limit plays
    // no part.
    const quint16 port = closedPort();
    TcpPrintTransport transport("127.0.0.1", port, 4000ms, 8000ms);
    const auto error = sendError(transport, "x");
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->transient());
    const std::string prefix = "TCP send to 127.0.0.1:" + std::to_string(port) + " failed: ";
    EXPECT_EQ(error->message(), prefix + "Connection refused");
    // what() adds the exception's name and the transient flag in front of the message; message()
    // is the bare text.
    EXPECT_EQ(std::string(error->what()),
              "PrintTransportException(transient=true): " + error->message());
}

// The listener's queue holds one connection that nobody accepts; further connection attempts
// get no answer at all, as from a printer that is switched off behind a router.
TEST(TcpPrintTransport, ConnectThatNeverCompletesTimesOut) {
    QTcpServer server;
    server.setListenBacklogSize(0);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    // Keeps the server from taking connections off the queue, which would make room for the
    // attempt under test.
    server.pauseAccepting();
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    // More connections than the queue can hold, so it is full before the transport tries. They are
    // kept in the vector because destroying a socket would end its connection attempt.
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, server.serverPort());
    }
    // connectToHost only starts the attempt; the fillers need the event loop to run before they
    // take up the queue.
    test::spinFor(200);

    TcpPrintTransport transport("127.0.0.1", server.serverPort(), 300ms, 8000ms);
    const auto error = sendError(transport, "x");
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->transient());
    EXPECT_EQ(error->message(), "TCP send to 127.0.0.1:" + std::to_string(server.serverPort()) +
                                    " failed: connection timed out after 300 ms");
}

TEST(TcpPrintTransport, PrinterThatStopsReadingFailsAfterTheWriteLimit) {
    FakeTcpPrinter printer(FakeTcpPrinter::Mode::silent);
    // The connection itself succeeds here, so it is the 300 ms write limit that ends the send.
    TcpPrintTransport transport("127.0.0.1", printer.port(), 4000ms, 300ms);
    // Far more than the kernel buffers of both ends hold.
    const auto error = sendError(transport, QByteArray(16 * 1024 * 1024, 'A'));
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->transient());
    EXPECT_EQ(error->message(), "Printer 127.0.0.1:" + std::to_string(printer.port()) +
                                    " javob bermadi (band yoki osilib qolgan)");
}

// A write error empties the socket's buffer: the send must not read that as "all written".
TEST(TcpPrintTransport, PrinterHangingUpDuringTheWriteFailsTheSend) {
    FakeTcpPrinter printer(FakeTcpPrinter::Mode::hangingUp);
    TcpPrintTransport transport("127.0.0.1", printer.port(), 4000ms, 8000ms);
    // A document this large is still being written when the printer closes the connection. A small
    // one could fit into the kernel's buffers and count as sent before the hang-up is noticed.
    const auto error = sendError(transport, QByteArray(16 * 1024 * 1024, 'A'));
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->transient());
    const std::string prefix =
        "TCP send to 127.0.0.1:" + std::to_string(printer.port()) + " failed: ";
    // The system's wording after the prefix can differ, for example between a reset and a broken
    // pipe, so the test asks for the prefix and for some text behind it.
    EXPECT_EQ(error->message().substr(0, prefix.size()), prefix) << error->message();
    EXPECT_GT(error->message().size(), prefix.size());
}

TEST(TcpPrintTransport, PortOutsideTheTcpRangeFailsForGood) {
    // The port is a 64-bit number and must be checked before it is narrowed. Cut to 16 bits, 74636
    // would become 74636 - 65536 = 9100 and -1 would become 65535, both valid ports that belong to
    // some other service.
    for (const std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{74636}}) {
        SCOPED_TRACE(port);
        TcpPrintTransport transport("127.0.0.1", port, 4000ms, 8000ms);
        const auto error = sendError(transport, "x");
        ASSERT_TRUE(error.has_value());
        EXPECT_FALSE(error->transient());
        EXPECT_EQ(error->message(),
                  "TCP send to 127.0.0.1:" + std::to_string(port) + " failed: invalid port");
    }
}

TEST(TcpPrintTransport, FactoryMadeTransportPrintsToTheConfiguredPrinter) {
    FakeTcpPrinter printer;
    PrinterConfig config;
    config.id = "p1";
    config.transport.settings = TcpPrinterTransport{.host = "127.0.0.1", .port = printer.port()};
    const auto transport = defaultPrintTransportFactory(config);
    test::runTask(transport->send("\x1B@receipt"));
    // Comes after the send has completed; the document must still arrive in full, as the wait
    // below checks.
    test::runTask(transport->dispose());
    ASSERT_TRUE(test::spinUntil([&] { return printer.received().size() == 1; }));
    EXPECT_EQ(printer.received()[0], QByteArray("\x1B@receipt"));
}

}  // namespace
}  // namespace kelmor
