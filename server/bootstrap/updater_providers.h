// The updater and the UI locale as services of the container: the port to the platform's update
// framework, the release feed client and the periodic check (both rebuilt with every
// configuration reload), and the one locale controller of the process.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/l10n/locale_controller.h"
#include "updater/release_api.h"
#include "updater/updater_port.h"
#include "updater/updater_scheduler.h"

namespace kelmor {

class AppVersion;
class UpdateFramework;

// The platform's update framework; default: none on this platform, every download and
// installation is refused.
const ServiceDef<UpdateFramework>& updateFrameworkProvider();
// The running program's version; default: the application's version as Qt knows it (empty
// when unset, and an unknown version never finds an update).
const ServiceDef<AppVersion>& appVersionProvider();
// The running program's version text; "" when the platform cannot tell it.
const ServiceDef<std::string>& currentAppVersionProvider();
// The adapter over the update framework, one per container.
const ServiceDef<UpdaterPort>& updaterPortProvider();
// A new feed client on the configuration's cloud endpoint after every reload.
const ServiceDef<ReleaseApi>& releaseApiProvider();
// Started when built (a check at once, then every 120 s), stopped when disposed.
const ServiceDef<UpdaterScheduler>& updaterSchedulerProvider();
// Built from the preferences store; never rebuilt by a configuration reload.
const ServiceDef<LocaleController>& localeControllerProvider();

}  // namespace kelmor
