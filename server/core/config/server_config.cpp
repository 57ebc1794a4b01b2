#include "server/core/config/server_config.h"

namespace kelmor {

ServerConfig ServerConfig::defaults(std::string deviceId) {
    ServerConfig c;
    c.deviceId = std::move(deviceId);
    return c;
}

}  // namespace kelmor
