// The server settings as one immutable value; a reload of the configuration yields a new value
// and every service built from the old one is rebuilt.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kelmor {

struct ServerConfig {
    int port = 28080;
    std::string host = "0.0.0.0";
    std::string deviceId;  // this server's own id towards terminals (UUID text)
    std::optional<std::string> branchId;
    std::chrono::seconds wsHeartbeatInterval{10};
    std::chrono::seconds lockTtl{30};
    std::chrono::seconds idempotencyTtl{24 * 3600};
    bool onlyPin = false;
    bool preReceiptEnabled = true;
    std::optional<std::string> shopPhone;
    bool forceCloseOrders = false;
    int kdsActiveMaxAgeHours = 24;

    bool operator==(const ServerConfig&) const = default;

    // The built-in settings of a fresh installation with the given device id.
    static ServerConfig defaults(std::string deviceId);
};

}  // namespace kelmor
