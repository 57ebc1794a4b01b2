// The server's shutdown (server/core/services/shutdown_sequence.h) over the container's parts,
// and the stop command of the window.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/core/services/shutdown_sequence.h"

#include <QCoroTask>

#include <functional>
#include <memory>

namespace kelmor {

class ServerShutdown : public ShutdownSequence {
public:
    // Each step takes the service's current instance without waiting for a build: one that was
    // never built, is still being built or failed has nothing to stop.
    explicit ServerShutdown(ServiceContainer& container);
};

// The stop command of the operator window: the shutdown's run, then the process ends with
// exit code 0.
struct ServerStopAction {
    std::function<QCoro::Task<void>()> invoke;
};

// The registered ServerShutdown; reading it before registerServerShutdown fails.
const ServiceDef<ServerShutdown>& serverShutdownProvider();
void registerServerShutdown(ServiceContainer& container, std::shared_ptr<ServerShutdown> shutdown);
const ServiceDef<ServerStopAction>& serverStopActionProvider();

}  // namespace kelmor
