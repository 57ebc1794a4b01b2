// The server settings as one immutable value; a reload of the configuration yields a new value
// and every service built from the old one is rebuilt.
#pragma once

#include "printing/src/model/printer_config.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

class ServerPrefs;

struct ServerConfig {
    int port = 28080;
    std::string host = "0.0.0.0";
    std::string deviceId;  // this server's own id towards terminals (UUID text)
    std::string cloudBaseUrl = defaultCloudBaseUrl();  // a build setting, never stored
    std::optional<std::string> cloudWsUrl;             // none: no cloud WebSocket
    std::optional<std::string> branchId;               // none: no branch selected
    std::string mdnsServiceType = "_kelmor-pos._tcp";
    std::chrono::seconds cloudPullInterval{10};
    std::chrono::seconds outboxDrainInterval{2};
    std::chrono::seconds wsHeartbeatInterval{10};
    std::chrono::seconds lockTtl{30};
    std::chrono::seconds idempotencyTtl{24 * 3600};
    std::vector<PrinterConfig> printers;
    bool onlyPin = false;
    bool fiscalMandatory = true;
    bool preReceiptEnabled = true;
    bool forceCloseOrders = false;
    std::optional<std::string> shopPhone;
    int kdsActiveMaxAgeHours = 24;

    bool operator==(const ServerConfig&) const = default;

    // The built-in settings of a fresh installation with the given device id; set the fields
    // that differ on the value it returns.
    static ServerConfig defaults(std::string deviceId);

    // The settings the preferences hold, over the built-in defaults: unreadable numbers and
    // printer lists give the default, the intervals are raised to the least value the
    // controller accepts (a timer of 0 s would spin). Never fails.
    static ServerConfig fromPreferences(const ServerPrefs& prefs, std::string deviceId);

    // The cloud API endpoint this build talks to.
    static std::string defaultCloudBaseUrl();
};

// The least values the configuration controller accepts, which loading also holds to.
namespace config_limits {
inline constexpr int kMinPort = 1;
inline constexpr int kMaxPort = 65535;
inline constexpr int kMinOutboxDrainSec = 1;
inline constexpr int kMinCloudPullSec = 1;
inline constexpr int kMinWsHeartbeatSec = 1;
inline constexpr int kMinLockTtlSec = 5;
inline constexpr int kMinIdempotencyHr = 1;
inline constexpr int kMinKdsActiveMaxAgeHr = 1;
inline constexpr int kMaxKdsActiveMaxAgeHr = 168;
}  // namespace config_limits

}  // namespace kelmor
