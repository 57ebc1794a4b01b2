// Makes the transport of a printer from its transport settings.
#pragma once

#include "printing/src/model/printer_config.h"
#include "printing/src/transport/print_transport.h"

#include <chrono>
#include <functional>
#include <memory>

namespace kelmor {

// How long a TCP printer may take to take the bytes, and again to close.
inline constexpr std::chrono::milliseconds kTcpPrintWriteTimeout{8000};
// How long the system print command may run.
inline constexpr std::chrono::milliseconds kSystemPrintExitTimeout{15000};

using PrintTransportFactory = std::function<std::shared_ptr<PrintTransport>(const PrinterConfig&)>;

// TCP settings: a TcpPrintTransport with the host, port and connect timeout and the write
// timeout above; a system queue: a SystemPrintTransport with the exit timeout above; no-op: an
// empty NoopPrintTransport.
std::shared_ptr<PrintTransport> defaultPrintTransportFactory(const PrinterConfig& printer);

}  // namespace kelmor
