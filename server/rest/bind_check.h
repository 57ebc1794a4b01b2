// Whether the LAN server may move to a bind address: asked before the address is stored, so a
// typo never leaves the branch's terminals without a server.
#pragma once

#include <string>
#include <vector>

namespace kelmor {

struct BindCheckRules {
    // Ports of the program's own other listeners (the single-instance control port, the
    // discovery port): never the LAN server's.
    std::vector<int> reservedPorts;
    // Where the LAN server listens now: it gives the port up when it stops, so that port is not
    // test-bound while it holds it.
    int currentPort = 0;
};

// Throws std::invalid_argument with an operator text when the host is not an IP literal of all
// interfaces ("0.0.0.0", "::") or of this machine, the port is outside 1..65535 or reserved,
// or the address cannot be bound now (another program holds it).
void checkBindAddress(const std::string& host, int port, const BindCheckRules& rules);

}  // namespace kelmor
