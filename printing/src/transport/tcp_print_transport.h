// Raw ESC/POS to a network printer over TCP (port 9100 on most printers).
#pragma once

#include "printing/src/transport/print_transport.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace kelmor {

class TcpPrintTransport : public PrintTransport {
public:
    // writeTimeout limits the flush and, separately, the close: a printer that accepts the
    // connection and then stops reading (paper out, jammed, hung) must not hold its queue for
    // ever.
    TcpPrintTransport(std::string host, std::int64_t port, std::chrono::milliseconds connectTimeout,
                      std::chrono::milliseconds writeTimeout);

    // Connects, writes everything, closes. Fails transient with "TCP send to <host>:<port>
    // failed: <socket error>" for a refused, unreachable or timed-out connection and any
    // socket error, and with "Printer <host>:<port> javob bermadi (band yoki osilib qolgan)"
    // when the flush or the close outlasts the write timeout. On failure the connection is
    // aborted, unsent bytes dropped. A port outside 1..65535 fails at once and for good.
    QCoro::Task<void> send(QByteArray bytes) override;

    const std::string& host() const { return host_; }
    std::int64_t port() const { return port_; }

private:
    std::string host_;
    std::int64_t port_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds writeTimeout_;
};

}  // namespace kelmor
