// The cloud API endpoint is a build setting; a test that wires the whole container points the
// loaded configuration at its fake cloud instead.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config.h"
#include "server/core/config/server_config_loader.h"

#include <memory>
#include <string>
#include <utility>

namespace kelmor::test {

inline void useCloudAt(ServiceContainer& container, std::string cloudBaseUrl) {
    container.override<ServerConfig>(
        serverConfigProvider(),
        [url = std::move(cloudBaseUrl)](
            ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ServerConfig>> {
            auto secure = co_await scope.watch(secureStorageProvider());
            auto preferences = co_await scope.watch(prefsProvider());
            ServerConfig config = co_await loadServerConfig(secure, preferences);
            config.cloudBaseUrl = url;
            co_return std::make_shared<ServerConfig>(std::move(config));
        });
}

}  // namespace kelmor::test
