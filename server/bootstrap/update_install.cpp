/*
 * Gathers what a release installation needs from the container and hands it to installRelease: the
 * updater port, the database, a callback that runs the server shutdown and one that ends the
 * process.
 */
#include "server/bootstrap/update_install.h"

#include "server/bootstrap/server_shutdown.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/updater_providers.h"

#include <QCoreApplication>

namespace kelmor {

const ServiceDef<ProcessExit>& processExitProvider() {
    static const ServiceDef<ProcessExit> def(
        "processExit", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<ProcessExit>> {
            auto exit = std::make_shared<ProcessExit>();
            // QCoreApplication::exit only tells the event loop to return with this code, so the
            // caller runs on until control is back in the loop.
            exit->exit = [](int code) { QCoreApplication::exit(code); };
            co_return exit;
        });
    return def;
}

QCoro::Task<void> installUpdate(ServiceContainer& container, UpdateInstallRequest request) {
    ReleaseInstallParts parts;
    parts.port = co_await container.get(updaterPortProvider());
    parts.database = co_await container.get(databaseProvider());
    std::shared_ptr<ServerShutdown> shutdown = co_await container.get(serverShutdownProvider());
    // The callback shares ownership of the shutdown object, which keeps it alive while its run
    // disposes the container.
    parts.stopServer = [shutdown] { return shutdown->run(); };
    std::shared_ptr<ProcessExit> processExit = co_await container.get(processExitProvider());
    parts.exit = processExit->exit;
    co_await installRelease(std::move(parts), std::move(request));
}

}  // namespace kelmor
