#include "server/bootstrap/shell_providers.h"

#include "local_db/src/database/app_database.h"
#include "server/auth/in_memory_token_storage.h"
#include "server/core/config/in_memory_server_config_source.h"
#include "server/core/services/in_memory_profile_cache.h"

namespace kelmor {

namespace {
QCoro::Task<void> closeDatabase(std::shared_ptr<db::AppDatabase> database) {
    co_await database->close();
}
}  // namespace

const ServiceDef<db::AppDatabase>& databaseProvider() {
    static const ServiceDef<db::AppDatabase> def(
        "database", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<db::AppDatabase>> {
            auto database = std::make_shared<db::AppDatabase>();
            scope.onDispose([database] {
                if (!database->isClosed()) closeDatabase(database);
            });
            co_return database;
        });
    return def;
}

const ServiceDef<ServerConfigSource>& serverConfigSourceProvider() {
    static const ServiceDef<ServerConfigSource> def(
        "serverConfigSource",
        [](ServiceScope&) -> QCoro::Task<std::shared_ptr<ServerConfigSource>> {
            co_return std::make_shared<InMemoryServerConfigSource>();
        });
    return def;
}

const ServiceDef<ServerConfig>& serverConfigProvider() {
    static const ServiceDef<ServerConfig> def(
        "serverConfig", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ServerConfig>> {
            auto source = co_await scope.watch(serverConfigSourceProvider());
            co_return std::make_shared<ServerConfig>(co_await source->load());
        });
    return def;
}

const ServiceDef<TokenStorage>& tokenStorageProvider() {
    static const ServiceDef<TokenStorage> def(
        "tokenStorage", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<TokenStorage>> {
            co_return std::make_shared<InMemoryTokenStorage>();
        });
    return def;
}

const ServiceDef<ProfileCache>& profileCacheProvider() {
    static const ServiceDef<ProfileCache> def(
        "profileCache", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<ProfileCache>> {
            co_return std::make_shared<InMemoryProfileCache>();
        });
    return def;
}

const ServiceDef<DateTime>& serverStartedAtProvider() {
    static const ServiceDef<DateTime> def(
        "serverStartedAt", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<DateTime>> {
            co_return std::make_shared<DateTime>(DateTime::now());
        });
    return def;
}

}  // namespace kelmor
