// The services the LAN server needs from the application shell: the database, and in-memory
// stand-ins for the configuration, the token store and the profile cache until the shell
// overrides these definitions with the store-backed ones.
#pragma once

#include "core/utils/date_time.h"
#include "server/auth/token_storage.h"
#include "server/bootstrap/service_container.h"
#include "server/core/config/server_config.h"
#include "server/core/config/server_config_source.h"
#include "server/core/services/profile_cache.h"

namespace kelmor {

namespace db {
class AppDatabase;
}

// The one database of the process ("kelmor_pos.db" in the application data folder); disposing
// it closes it.
const ServiceDef<db::AppDatabase>& databaseProvider();
// Where the configuration is read from; default: the built-in settings in memory.
const ServiceDef<ServerConfigSource>& serverConfigSourceProvider();
// The current configuration; invalidate it to reload (every service built from it follows).
const ServiceDef<ServerConfig>& serverConfigProvider();
// The server's own cloud tokens; default: an empty in-memory store.
const ServiceDef<TokenStorage>& tokenStorageProvider();
// The cached profile data; default: an empty in-memory cache.
const ServiceDef<ProfileCache>& profileCacheProvider();
// The local time of the first use, which start-up makes the process's start.
const ServiceDef<DateTime>& serverStartedAtProvider();

}  // namespace kelmor
