// What one client may ask of the HTTP server. Qt's HTTP server sets no limits of its own, so
// these are enforced in our layer before a request reaches the pipeline.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelmor {

struct HttpLimits {
    std::int64_t maxBodyBytes = 2 * 1024 * 1024;    // larger bodies are refused with 413
    int maxHeaderBytes = 16 * 1024;                 // request line and header fields; else 431
    int maxHeaderCount = 100;                       // header fields; else 431
    std::chrono::milliseconds idleTimeout{60'000};  // keep-alive connection without a request
    // From the first byte of a request head to its end; else 408 and the connection is closed.
    std::chrono::milliseconds headTimeout{10'000};
    // From the end of a request head to the end of its body; else 408 and the connection is
    // closed. A terminal's largest body (2 MiB) needs 70 kB/s for it; a host that trickles
    // bodies must not keep its connections (and every other client's share of them) for ever.
    std::chrono::milliseconds bodyTimeout{30'000};
    int maxConnections = 512;  // open HTTP connections; more are refused
    // Open HTTP connections from one client address, so that one host cannot take every slot;
    // more are refused with 429. Clients on this machine itself are not capped this way.
    int maxConnectionsPerPeer = 64;
    // How long a connection that was refused may go on sending before it is cut.
    std::chrono::milliseconds lingerTimeout{5'000};
};

}  // namespace kelmor
