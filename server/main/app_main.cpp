#include "server/main/app_main.h"

#include "core/utils/logger.h"
#include "platform/plugin_registry.h"

#include <QApplication>

namespace kelmor {

int appMain(QWidget* window, PluginRegistry* registry) {
    logging::installConsoleSink();
    Logger log{"main"};
    log.info("Kelmor branch server starting");
    const int code = QCoreApplication::exec();
    log.info("Kelmor branch server stopped");
    return code;
}

}  // namespace kelmor
