#include "server/main/app_main.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "platform/plugin_registry.h"
#include "server/bootstrap/lan_server_boot.h"
#include "server/main/log_file_writer.h"
#include "server/main/single_instance_guard.h"
#include "server/main/trust_roots.h"
#include "server/main/unix_signal_watcher.h"

#include <QApplication>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {

namespace {
const Logger kLog{"main"};

constexpr std::uint16_t kControlPort = 28082;

void installBundledTrustRoots() {
    try {
        const int added = installTrustedRootsAsDefault(bundledTrustRootsPem());
        kLog.info("trusted roots installed: " + std::to_string(added));
    } catch (const std::exception& e) {
        kLog.warning("could not install the bundled trusted roots; going on without them",
                     e.what());
    }
}

SingleInstanceGuard::ShowAction raiseWindow(QWidget* window) {
    return [window = QPointer<QWidget>(window)]() -> QCoro::Task<void> {
        if (window) {
            window->showNormal();
            window->raise();
            window->activateWindow();
        }
        co_return;
    };
}

// Keeps the records made before the log files are open, so the files hold the whole start.
class EarlyRecords {
public:
    EarlyRecords()
        : id_(logging::subscribe([this](const LogRecord& r) { records_.push_back(r); })) {}
    ~EarlyRecords() { stop(); }
    EarlyRecords(const EarlyRecords&) = delete;
    EarlyRecords& operator=(const EarlyRecords&) = delete;

    void replayInto(LogFileWriter& writer) {
        stop();
        for (const LogRecord& r : records_)
            writer.writeRecord(r);
        records_.clear();
    }

private:
    void stop() {
        if (id_ == 0) return;
        logging::unsubscribe(id_);
        id_ = 0;
    }
    logging::SinkId id_;
    std::vector<LogRecord> records_;
};

struct Running {
    std::unique_ptr<LogFileWriter> logFiles;
    std::unique_ptr<UnixSignalWatcher> signalWatcher;
    std::unique_ptr<LanServerBoot> lanServer;
};

std::string logsFolder() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return dir.isEmpty() ? std::string() : dir.toStdString() + "/logs";
}

// Runs on the event loop: the guard talks to a running instance over a socket.
QCoro::Task<void> startUpSteps(QWidget* window, const PluginRegistry* registry,
                               SingleInstanceGuard& guard, EarlyRecords& early, Running& running) {
    bool primary = false;
    try {
        primary = co_await guard.acquireOrSignal(raiseWindow(window));
    } catch (const std::exception& e) {
        kLog.severe("cannot take the control port " + std::to_string(kControlPort), e.what());
        QCoreApplication::exit(1);
        co_return;
    }
    if (!primary) {
        if (guard.outcome() == SingleInstanceGuard::Outcome::UnknownHolder) {
            kLog.severe("control port " + std::to_string(kControlPort) +
                        " is taken by an unknown holder, not by a running Kelmor server; "
                        "not starting");
            QCoreApplication::exit(1);
        } else {
            QCoreApplication::exit(0);
        }
        co_return;
    }

    logging::setRootLevel(LogLevel::Info);
    const std::string folder = logsFolder();
    if (folder.empty()) {
        kLog.warning("no application data folder; logging to the console only");
    } else {
        running.logFiles = std::make_unique<LogFileWriter>(folder);
        running.logFiles->start();
        early.replayInto(*running.logFiles);
        kLog.info("log files in " + folder);
    }

    running.signalWatcher = std::make_unique<UnixSignalWatcher>([](int signo) {
        kLog.info(std::string("received ") + signalName(signo) + ", stopping");
        QCoreApplication::quit();
    });

    running.lanServer = std::make_unique<LanServerBoot>(registry);
    if (window) window->show();
    kLog.info("Kelmor branch server started");
}

// Nobody awaits the start-up, so a failure would otherwise leave a process that runs without
// serving anything.
QCoro::Task<void> startUp(QWidget* window, const PluginRegistry* registry,
                          SingleInstanceGuard& guard, EarlyRecords& early, Running& running) {
    try {
        co_await startUpSteps(window, registry, guard, early, running);
    } catch (...) {
        kLog.severe("start-up failed", currentExceptionText());
        QCoreApplication::exit(1);
    }
}
}  // namespace

int appMain(QWidget* window, PluginRegistry* registry) {
    logging::installConsoleSink();
    EarlyRecords early;
    kLog.info("Kelmor branch server starting");

    installBundledTrustRoots();

    SingleInstanceGuard guard(kControlPort);
    Running running;
    QTimer::singleShot(0, [&] { startUp(window, registry, guard, early, running); });
    const int code = QCoreApplication::exec();

    running.lanServer.reset();
    if (running.logFiles) {
        kLog.info("Kelmor branch server stopped");
        running.signalWatcher.reset();
        running.logFiles->dispose();
    }
    return code;
}

}  // namespace kelmor
