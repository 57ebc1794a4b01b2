// The server program as the process tests start it: the shipped program with one seam, the
// cloud's base URL taken from KELMOR_TEST_CLOUD_URL, so that it talks to a fake cloud that lives
// in the test's own process. Only a loopback "http://127.0.0.1:<port>" is taken; anything else
// ends the program before it opens a connection. Built with the tests, never installed; the
// shipped kelmor_server reads no such variable.
//
// With KELMOR_TEST_WINDOW_DRIVER=1 it also takes commands for its windows on a loopback port
// (window_driver.h) and prints "window-driver <port>" once it listens.
#include "host/plugins/linux_plugins.h"
#include "platform/plugin_registry.h"
#include "server/bootstrap/service_container.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config.h"
#include "server/core/config/server_config_loader.h"
#include "server/main/app_main.h"
#include "tests/support/programs/window_driver.h"

#include <QApplication>
#include <QMainWindow>
#include <QRegularExpression>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

// The URL when it is "http://127.0.0.1:<port>" with a port from 1 to 65535.
std::optional<std::string> loopbackCloudUrl(const QByteArray& value) {
    static const QRegularExpression shape("^http://127\\.0\\.0\\.1:([0-9]{1,5})$");
    const QRegularExpressionMatch match = shape.match(QString::fromUtf8(value));
    if (!match.hasMatch()) return std::nullopt;
    const int port = match.captured(1).toInt();
    if (port < 1 || port > 65535) return std::nullopt;
    return value.toStdString();
}

void useTestCloud(kelmor::ServiceContainer& container, std::string url) {
    using namespace kelmor;
    container.override<ServerConfig>(
        serverConfigProvider(),
        [url](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ServerConfig>> {
            auto secure = co_await scope.watch(secureStorageProvider());
            auto preferences = co_await scope.watch(prefsProvider());
            ServerConfig config = co_await loadServerConfig(secure, preferences);
            config.cloudBaseUrl = url;
            co_return std::make_shared<ServerConfig>(std::move(config));
        });
}

}  // namespace

int main(int argc, char** argv) {
    const QByteArray given = qgetenv("KELMOR_TEST_CLOUD_URL");
    const std::optional<std::string> cloudUrl = loopbackCloudUrl(given);
    if (!cloudUrl) {
        std::fprintf(stderr,
                     "KELMOR_TEST_CLOUD_URL must be a loopback address http://127.0.0.1:<port>, "
                     "got \"%s\"; not starting\n",
                     given.constData());
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName("kelmor");
    QApplication::setOrganizationName("kelmor");
    QApplication::setApplicationVersion(QStringLiteral(KELMOR_VERSION));

    std::unique_ptr<kelmor::test::WindowDriver> driver;
    if (qgetenv("KELMOR_TEST_WINDOW_DRIVER") == "1") {
        driver = std::make_unique<kelmor::test::WindowDriver>(
            qEnvironmentVariable("KELMOR_TEST_WINDOW_DRIVER_DIR"));
        const quint16 port = driver->listen();
        if (port == 0) {
            std::fprintf(stderr, "the window driver cannot listen on 127.0.0.1; not starting\n");
            return 2;
        }
        std::printf("window-driver %u\n", static_cast<unsigned>(port));
        std::fflush(stdout);
    }

    QMainWindow window;
    window.setWindowTitle("Kelmor");
    kelmor::PluginRegistry registry;
    kelmor::registerLinuxPlugins(registry);
    return kelmor::appMain(&window, &registry, [url = *cloudUrl](kelmor::ServiceContainer& c) {
        useTestCloud(c, url);
    });
}
