// The app library's one exported entry, called by the host after it loaded the library.
#include "server/main/app_main.h"

#include <QtGlobal>

extern "C" Q_DECL_EXPORT int kelmor_app_main(QWidget* window, kelmor::PluginRegistry* registry) {
    return kelmor::appMain(window, registry);
}
