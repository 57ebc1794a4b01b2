// An address of this machine that is not loopback, so that a test client can come from "the
// LAN": the server sees such a peer as another device of the branch, not as itself.
#pragma once

#include <QHostAddress>
#include <QNetworkInterface>

#include <optional>

namespace kelmor::test {

inline std::optional<QHostAddress> lanAddress() {
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a;
    }
    return std::nullopt;
}

}  // namespace kelmor::test
