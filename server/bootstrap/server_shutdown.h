// Stops the server's parts in an order that lets the last local writes reach the database (and
// the cloud, where a drainer runs) before the LAN server and the database close and the service
// container is disposed. It runs at most once per process, whoever asks first: every trigger
// (a signal, the window closing, the stop command) awaits the same run.
#pragma once

#include "server/bootstrap/service_container.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <string>

namespace kelmor {

class AsyncLatch;

class ServerShutdown : public std::enable_shared_from_this<ServerShutdown> {
public:
    explicit ServerShutdown(ServiceContainer& container) : container_(container) {}

    // The first call starts the run; every call, during or after it, completes when it has
    // finished. The run never fails: a failing step is logged and the next one runs.
    QCoro::Task<void> run();
    bool hasStarted() const { return finished_ != nullptr; }

private:
    static QCoro::Task<void> runSteps(std::shared_ptr<ServerShutdown> self);
    // Awaits one step; a failure is logged under the step's name and swallowed.
    static QCoro::Task<void> safe(const char* name, std::function<QCoro::Task<void>()> step);

    ServiceContainer& container_;
    std::shared_ptr<AsyncLatch> finished_;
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
