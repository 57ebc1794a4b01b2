#include "server/main/app_main.h"

#include "core/utils/logger.h"
#include "platform/plugin_registry.h"
#include "server/main/lan_server_boot.h"

#include <QApplication>

namespace kelmor {

int appMain(QWidget* window, PluginRegistry* registry) {
    logging::installConsoleSink();
    Logger log{"main"};
    log.info("Kelmor branch server starting");
    LanServerBoot lanServer;
    const int code = QCoreApplication::exec();
    log.info("Kelmor branch server stopped");
    return code;
}

} // namespace kelmor
