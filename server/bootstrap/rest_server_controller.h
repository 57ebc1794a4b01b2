// The composition root of the REST server: a service of the container that gathers what the
// routes need, builds one RestServer and binds it. The container rebuilds it (stopping the old
// server) whenever a service it was built from changes, above all the configuration.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/rest/rest_server.h"

#include <QCoroTask>

#include <functional>
#include <memory>

namespace kelmor {

class RestServerController {
public:
    explicit RestServerController(std::shared_ptr<RestServer> server)
        : server_(std::move(server)) {}

    // The controller's build: collaborators, server, bind. Throws the bind error. `prepare`
    // runs on the new server before it binds (routes a test adds).
    static QCoro::Task<std::shared_ptr<RestServerController>>
    build(ServiceScope& scope, std::function<void(RestServer&)> prepare = {});
    // Stops the running server, rebuilds the controller and answers the newly bound one.
    static QCoro::Task<std::shared_ptr<RestServerController>> restart(ServiceContainer& container);

    // The running server; null once it was taken for stopping.
    const std::shared_ptr<RestServer>& server() const { return server_; }
    quint16 port() const { return server_ ? server_->port() : 0; }
    // Hands the running server over (to be stopped); the controller holds none afterwards.
    std::shared_ptr<RestServer> takeServer() { return std::move(server_); }

private:
    std::shared_ptr<RestServer> server_;
};

// Stops the server without anyone waiting; the server lives until it has stopped.
void stopDetached(std::shared_ptr<RestServer> server);

}  // namespace kelmor
