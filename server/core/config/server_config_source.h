// Where the configuration service reads the current settings from. The application shell
// provides the store-backed source (preferences and secure storage).
#pragma once

#include "server/core/config/server_config.h"

#include <QCoroTask>

namespace kelmor {

class ServerConfigSource {
public:
    virtual ~ServerConfigSource() = default;
    // The settings as they are stored now.
    virtual QCoro::Task<ServerConfig> load() = 0;
};

}  // namespace kelmor
