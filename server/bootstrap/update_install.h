// The install of a release (server/core/services/release_install.h) over the container's
// update framework, database, shutdown and process exit.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/core/services/release_install.h"

#include <QCoroTask>

#include <functional>

namespace kelmor {

// Ends the process with an exit code, through the event loop. Default: QCoreApplication::exit.
struct ProcessExit {
    std::function<void(int code)> exit;
};
const ServiceDef<ProcessExit>& processExitProvider();

// installRelease with the container's parts, all taken before the download starts: the
// shutdown disposes the container they live in, and a missing one refuses before anything is
// copied or stopped.
QCoro::Task<void> installUpdate(ServiceContainer& container, UpdateInstallRequest request);

}  // namespace kelmor
