// A configuration source that holds its settings in memory: the built-in defaults with a new
// device id until something sets others. Used until the store-backed source exists, and in tests.
#pragma once

#include "server/core/config/server_config_source.h"

#include <QUuid>

namespace kelmor {

class InMemoryServerConfigSource : public ServerConfigSource {
public:
    InMemoryServerConfigSource()
        : config_(ServerConfig::defaults(
              QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString())) {}
    explicit InMemoryServerConfigSource(ServerConfig config) : config_(std::move(config)) {}

    QCoro::Task<ServerConfig> load() override { co_return ServerConfig(config_); }

    // The next load answers this value; reloading the configuration service is the caller's.
    void set(ServerConfig config) { config_ = std::move(config); }
    const ServerConfig& current() const { return config_; }

private:
    ServerConfig config_;
};

}  // namespace kelmor
