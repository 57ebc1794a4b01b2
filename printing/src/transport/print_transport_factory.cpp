/*
 * Picks the transport by testing which alternative the printer's settings hold, and copies the
 * values it needs out of them.
 */
#include "printing/src/transport/print_transport_factory.h"

#include "printing/src/transport/noop_print_transport.h"
#include "printing/src/transport/system_print_transport.h"
#include "printing/src/transport/tcp_print_transport.h"

namespace kelmor {

std::shared_ptr<PrintTransport> defaultPrintTransportFactory(const PrinterConfig& printer) {
    const auto& settings = printer.transport.settings;
    if (const auto* tcp = std::get_if<TcpPrinterTransport>(&settings)) {
        return std::make_shared<TcpPrintTransport>(tcp->host, tcp->port, tcp->connectTimeout,
                                                   kTcpPrintWriteTimeout);
    }
    if (const auto* system = std::get_if<SystemPrinterTransport>(&settings)) {
        return std::make_shared<SystemPrintTransport>(system->queue, kSystemPrintExitTimeout);
    }
    // Whatever matches neither branch lands here and its bytes stay in memory, so a new kind of
    // settings needs its own branch above.
    return std::make_shared<NoopPrintTransport>();
}

}  // namespace kelmor
