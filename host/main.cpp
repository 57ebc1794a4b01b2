// The executable: owns the application object and the main window, registers the platform
// plugins, loads the app library and hands control to its entry. No application logic here.
#include "host/plugins/linux_plugins.h"
#include "platform/plugin_registry.h"

#include <QApplication>
#include <QLibrary>
#include <QMainWindow>

#include <cstdio>

namespace {
using AppEntry = int (*)(QWidget*, kelmor::PluginRegistry*);
}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("kelmor");
    QApplication::setOrganizationName("kelmor");
    // The build's project version (CMake's): what receipts print and the updater compares.
    QApplication::setApplicationVersion(QStringLiteral(KELMOR_VERSION));

    QMainWindow window;
    window.setWindowTitle("Kelmor POS Server");

    kelmor::PluginRegistry registry;
    kelmor::registerLinuxPlugins(registry);

    const QString libraryFile = QApplication::applicationDirPath() + "/libkelmor_app.so";
    QLibrary library(libraryFile);
    if (!library.load()) {
        // Named in full: the one file without which nothing runs.
        std::fprintf(stderr, "cannot load the app library %s: %s\n",
                     libraryFile.toLocal8Bit().constData(),
                     library.errorString().toLocal8Bit().constData());
        return 2;
    }
    auto entry = reinterpret_cast<AppEntry>(library.resolve("kelmor_app_main"));
    if (!entry) {
        std::fprintf(stderr, "the app library has no entry kelmor_app_main\n");
        return 2;
    }
    return entry(&window, &registry);
}
