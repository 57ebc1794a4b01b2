// The services the LAN server needs from the application shell: the platform stores, the
// configuration read from them, the cached profile, the sign-in and the configuration
// controller. The platform stores are the host's plugins (usePlatformStores); tests hand in
// in-memory ones the same way.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"
#include "server/auth/auth_service.h"
#include "server/bootstrap/service_container.h"
#include "server/core/config/server_config.h"
#include "server/core/config/server_config_controller.h"
#include "server/core/services/profile_cache.h"

#include <memory>

namespace kelmor {

class CloudAuthService;
class CloudClient;
class ConnectivityService;
class Preferences;
class SecureStorage;
class SecureTokenStorage;
class UptimeTicker;

namespace db {
class AppDatabase;
}

// The one database of the process ("kelmor_pos.db" in the application data folder); disposing
// it closes it.
const ServiceDef<db::AppDatabase>& databaseProvider();
// The platform preferences store, read in before its first use, and the secure storage; kept
// for the life of the container. Until usePlatformStores gave them, every use fails: a server
// that silently kept its identity in memory would answer with a new device id after each start.
const ServiceDef<Preferences>& prefsProvider();
const ServiceDef<SecureStorage>& secureStorageProvider();
// Makes the two stores the given ones (null: the platform has none, and uses fail saying so).
// Call before either is first used.
void usePlatformStores(ServiceContainer& container, std::shared_ptr<Preferences> preferences,
                       std::shared_ptr<SecureStorage> secureStorage);
// The current configuration, read from the two stores; invalidate it to reload (every service
// built from it follows).
const ServiceDef<ServerConfig>& serverConfigProvider();
// The one way to change the configuration; it reloads it after each change.
const ServiceDef<ServerConfigController>& serverConfigControllerProvider();
// The server's own cloud tokens in the secure storage; one for the life of the container.
const ServiceDef<SecureTokenStorage>& tokenStorageProvider();
// The client of the cloud API at the configuration's endpoint, over the token store, refreshing
// through the auth service and sending the configuration's branch; rebuilt with the
// configuration.
const ServiceDef<CloudClient>& cloudClientProvider();
// The cloud session, its start-up (init) done; rebuilt with the cloud client. Disposing it
// cancels its refresh timer.
const ServiceDef<CloudAuthService>& cloudAuthServiceProvider();
// The same session as the LAN routes and the configuration controller use it.
const ServiceDef<AuthService>& authServiceProvider();
// The cloud reachability probe, started; stopped when disposed.
const ServiceDef<ConnectivityService>& connectivityServiceProvider();
// The cached profile data in the preferences store.
const ServiceDef<ProfileCache>& profileCacheProvider();
// The cached branch list as it is now; invalidate it after writing a new one.
const ServiceDef<OrderedJson>& cachedBranchesProvider();
// The local time of the first use, which start-up makes the process's start.
const ServiceDef<DateTime>& serverStartedAtProvider();

// The server never registers itself to start at login: enabling completes at once and does
// nothing.
// The current local time, now and then every second; stopped when disposed.
const ServiceDef<UptimeTicker>& uptimeTickerProvider();
// The held profile's tax integration flag as the auth service had it when it was built; false
// while that service failed, without a profile and when the profile lacks the flag. The one
// switch of the fiscal work; rebuilt with the auth service.
const ServiceDef<bool>& taxIntegrationEnabledProvider();

class LaunchAtStartup {
public:
    QCoro::Task<void> enableLaunchAtStartup() { co_return; }
};
const ServiceDef<LaunchAtStartup>& launchAtStartupProvider();

}  // namespace kelmor
