/*
 * Sends three payloads through the transport the factory builds for no-op settings, editing the
 * buffer between sends, and reads the record after dispose to show that it keeps one entry per
 * send, the empty one included.
 */
#include "printing/src/transport/noop_print_transport.h"
#include "printing/src/transport/print_transport_factory.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

namespace kelmor {
namespace {

TEST(NoopPrintTransport, KeepsOneUnchangeableCopyPerSend) {
    PrinterConfig config;
    config.transport.settings = NoopPrinterTransport{};
    const auto transport = defaultPrintTransportFactory(config);
    auto* noop = dynamic_cast<NoopPrintTransport*>(transport.get());
    ASSERT_NE(noop, nullptr);

    QByteArray bytes("first");
    test::runTask(noop->send(bytes));
    // The edits come after the first send has finished; if the record followed the caller's
    // buffer, its first entry would read "First!" too.
    bytes[0] = 'F';
    bytes.append("!");
    test::runTask(noop->send(bytes));
    test::runTask(noop->send(QByteArray()));
    test::runTask(noop->dispose());

    ASSERT_EQ(noop->sent().size(), 3u);
    EXPECT_EQ(noop->sent()[0], QByteArray("first"));
    EXPECT_EQ(noop->sent()[1], QByteArray("First!"));
    EXPECT_EQ(noop->sent()[2], QByteArray());
}

}  // namespace
}  // namespace kelmor
