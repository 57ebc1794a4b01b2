#include "server/main/app_main.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "platform/app_version.h"
#include "platform/connectivity_monitor.h"
#include "platform/file_picker.h"
#include "platform/plugin_registry.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "platform/unsupported_update_framework.h"
#include "platform/zeroconf_registrar.h"
#include "server/bootstrap/boot_gate_providers.h"
#include "server/bootstrap/discovery_providers.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/host_plugin_providers.h"
#include "server/bootstrap/migration_providers.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/server_shutdown.h"
#include "server/bootstrap/service_container.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/bootstrap/warm_up.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/main/data_folder_check.h"
#include "server/main/log_file_writer.h"
#include "server/main/log_line_thread.h"
#include "server/main/single_instance_guard.h"
#include "server/main/trust_roots.h"
#include "server/main/unix_signal_watcher.h"
#include "server/ui/close_question.h"
#include "server/ui/server_app.h"
#include "updater/release_api.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelmor {

namespace {
const Logger kAppMainLog{"main"};

constexpr std::uint16_t kControlPort = 28082;

// A port from the environment (several servers side by side on one machine, as the end-to-end
// tests run them), else the fixed default.
std::uint16_t portFromEnvironment(const char* name, std::uint16_t fallback) {
    bool ok = false;
    const int port = qEnvironmentVariableIntValue(name, &ok);
    return ok && port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : fallback;
}

// The process's TLS trust roots, the system's and the shipped ones, made the default
// configuration on a thread of their own: the system's are hundreds of certificates to read and
// parse, a tenth of a second and more that the start would otherwise spend before it answers
// anything. Qt guards the default configuration for use from any thread, and the cloud's
// requests read it when they are made; one made before the roots are in (none is, in practice:
// the first waits for the LAN server and the warm-up) trusts the system's roots, which Qt then
// loads on demand, but not yet the shipped ones.
class TrustRootsLoading {
public:
    TrustRootsLoading() : thread_(&TrustRootsLoading::install) {}
    ~TrustRootsLoading() { thread_.join(); }
    TrustRootsLoading(const TrustRootsLoading&) = delete;
    TrustRootsLoading& operator=(const TrustRootsLoading&) = delete;

private:
    static void install() {
        bool installed = false;
        std::string outcome;
        try {
            const int added = installTrustedRootsAsDefault(bundledTrustRootsPem());
            installed = true;
            outcome = "bundled trust roots installed (+" + std::to_string(added) + ")";
        } catch (...) {
            outcome = "failed to install bundled trust roots: " + currentExceptionText();
        }
        // Told on the event loop's thread, where the start keeps its early records.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [installed, outcome] {
                if (installed) {
                    kAppMainLog.info(outcome);
                } else {
                    kAppMainLog.warning(outcome);
                }
            },
            Qt::QueuedConnection);
    }

    std::thread thread_;
};

// The records made before the console is attached (trust roots, single instance, update
// framework), written to the console and the log files once those exist so that the start is
// read whole.
class EarlyRecords {
public:
    EarlyRecords()
        : id_(logging::subscribe([this](const LogRecord& r) { records_.push_back(r); })) {}
    ~EarlyRecords() { stop(); }
    EarlyRecords(const EarlyRecords&) = delete;
    EarlyRecords& operator=(const EarlyRecords&) = delete;

    void stop() {
        if (id_ == 0) return;
        logging::unsubscribe(id_);
        id_ = 0;
    }
    const std::vector<LogRecord>& records() const { return records_; }
    void clear() { records_.clear(); }

private:
    logging::SinkId id_;
    std::vector<LogRecord> records_;
};

// One line per record: time, level, logger and message. The error and the stack trace go to the
// log files only.
std::string consoleLine(const LogRecord& r) {
    // Most records have neither: their line is the one the log files got, made once.
    if (!r.error && !r.stackTrace) return formatLogRecord(r) + "\n";
    LogRecord bare = r;
    bare.error.reset();
    bare.stackTrace.reset();
    return formatLogRecord(bare) + "\n";
}

// The console's lines go out from a thread of their own, as the log files' do. Never destroyed:
// records of the shutdown's end still reach the console. At the process's exit the lines handed
// over are written first, and any record after that at once.
struct ConsoleLines {
    LogLineThread thread;
    bool exiting = false;  // on the event loop's thread, which is the one that exits
};

ConsoleLines& consoleLines() {
    static ConsoleLines* const lines = [] {
        auto* made = new ConsoleLines;
        std::atexit([] {
            consoleLines().exiting = true;
            consoleLines().thread.drain();
        });
        return made;
    }();
    return *lines;
}

void writeToConsole(const LogRecord& r) {
    std::string line = consoleLine(r);
    ConsoleLines& console = consoleLines();
    if (console.exiting) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    console.thread.post(
        [line = std::move(line)] { std::fwrite(line.data(), 1, line.size(), stderr); });
    if (r.level == LogLevel::Severe) console.thread.drain();
}

void setupLogging(const EarlyRecords& early) {
    logging::setRootLevel(LogLevel::Info);
    for (const LogRecord& r : early.records())
        writeToConsole(r);
    // Never removed: records of the shutdown's end still reach the console.
    logging::subscribe(writeToConsole);
}

std::string logsFolder() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return dir.isEmpty() ? std::string() : dir.toStdString() + "/logs";
}

// The log files of the process; without an application data folder there are none.
const ServiceDef<LogFileWriter>& logFileWriterProvider() {
    static const ServiceDef<LogFileWriter> def(
        "logFileWriter", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<LogFileWriter>> {
            const std::string folder = logsFolder();
            if (folder.empty()) throw std::runtime_error("no application data folder");
            auto writer = std::make_shared<LogFileWriter>(folder);
            scope.onDispose([writer] { writer->dispose(); });
            writer->start();
            co_return writer;
        });
    return def;
}

QCoro::Task<void> startLogFiles(ServiceContainer* container, std::vector<LogRecord> early) {
    try {
        auto writer = co_await container->get(logFileWriterProvider());
        for (const LogRecord& r : early)
            writer->writeRecord(r);
    } catch (...) {
        // The process runs without log files.
    }
}

QCoro::Task<void> initialiseUpdateFramework(const std::shared_ptr<UpdateFramework>& framework) {
    try {
        co_await framework->initialize(serverFeedUrl(ServerConfig::defaultCloudBaseUrl()));
    } catch (...) {
        kAppMainLog.fine("update framework initialisation skipped: " + currentExceptionText());
    }
}

QCoro::Task<void> build(const char* what, std::function<QCoro::Task<void>()> step) {
    try {
        co_await step();
    } catch (...) {
        kAppMainLog.severe(std::string(what) + " could not be built", currentExceptionText());
    }
}

QCoro::Task<void> shutDownAndExit(std::shared_ptr<ServerShutdown> shutdown) {
    co_await shutdown->run();
    QCoreApplication::exit(0);
}

// The window's boot gate builds the cloud session and its screens keep it built; until they
// exist this keeps it built, so the session restores the sign-in at start and after every
// configuration reload, and the LAN server answers the signed-in profile. Without stored tokens
// it makes no cloud call.
void keepSessionBuilt(ServiceContainer* container) {
    container->listen<AuthService>(
        authServiceProvider(), [](std::shared_ptr<AuthService>, std::exception_ptr error) {
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (...) {
                kAppMainLog.severe("building the cloud session failed", currentExceptionText());
            }
        });
}

// How long the window waits for the LAN server before it is built anyway: the first opening of
// a file an older build wrote may take far longer.
constexpr int kWindowWaitsForServerMs = 1000;

// Fires the gate once the LAN server has been built (or has failed to be: its failure is told
// where it is built).
QCoro::Task<void> openWhenServing(ServiceContainer* container, QPointer<QTimer> gate) {
    try {
        auto building = container->get(restServerControllerProvider());
        co_await std::move(building);
    } catch (...) {
    }
    if (gate) gate->start(0);
}

QCoro::Task<void> runWarmUp(ServiceContainer* container) {
    try {
        co_await warmUp(*container);
    } catch (...) {
        kAppMainLog.severe("warm-up failed", currentExceptionText());
    }
}

// The window's texts: the operator's language once the window has it, else the default.
std::function<const ServerLocalizations&()> windowTexts(ServiceContainer* container) {
    return [container]() -> const ServerLocalizations& {
        static const ServerLocalizationsUz fallback;
        if (auto locale = container->peek(localeControllerProvider()))
            return locale->localizations();
        return fallback;
    };
}

struct Running {
    std::unique_ptr<TrustRootsLoading> trustRoots;  // the last to go: its thread is joined
    std::unique_ptr<SingleInstanceGuard> guard;
    std::unique_ptr<ServiceContainer> container;
    std::shared_ptr<ServerShutdown> shutdown;
    std::unique_ptr<UnixSignalWatcher> signalWatcher;
};

QCoro::Task<void> startUpSteps(QWidget* window, const PluginRegistry* registry, EarlyRecords& early,
                               Running& running,
                               const std::function<void(ServiceContainer&)>& prepare) {
    running.trustRoots = std::make_unique<TrustRootsLoading>();

    const std::uint16_t controlPort = portFromEnvironment("KELMOR_CONTROL_PORT", kControlPort);
    running.guard = std::make_unique<SingleInstanceGuard>(controlPort);
    bool primary = false;
    try {
        // A second start only notes the request; the window is not brought forward.
        auto noteShow = []() -> QCoro::Task<void> {
            kAppMainLog.info("show requested by another start");
            co_return;
        };
        primary = co_await running.guard->acquireOrSignal(noteShow);
    } catch (...) {
        setupLogging(early);
        kAppMainLog.severe("cannot take the control port " + std::to_string(controlPort),
                           currentExceptionText());
        QCoreApplication::exit(1);
        co_return;
    }
    if (!primary) {
        const bool unknownHolder =
            running.guard->outcome() == SingleInstanceGuard::Outcome::UnknownHolder;
        setupLogging(early);
        if (unknownHolder) {
            // Not another server: exiting with success would hide that no server runs.
            kAppMainLog.severe("control port " + std::to_string(controlPort) +
                               " is taken by an unknown holder, not by a running Kelmor server; "
                               "not starting");
        }
        QCoreApplication::exit(unknownHolder ? 1 : 0);
        co_return;
    }

    std::shared_ptr<UpdateFramework> updateFramework =
        std::make_shared<UnsupportedUpdateFramework>();
    co_await initialiseUpdateFramework(updateFramework);

    setupLogging(early);

    running.container = std::make_unique<ServiceContainer>();
    ServiceContainer* container = running.container.get();
    usePlatformStores(
        *container, registry ? registry->get<Preferences>(plugin_names::kPreferences) : nullptr,
        registry ? registry->get<SecureStorage>(plugin_names::kSecureStorage) : nullptr);
    DiscoveryPlatform discovery;
    if (registry) {
        discovery.registrar = registry->get<ZeroconfRegistrar>(plugin_names::kZeroconf);
        discovery.monitor = registry->get<ConnectivityMonitor>(plugin_names::kConnectivity);
    }
    discovery.udp.port = portFromEnvironment("KELMOR_DISCOVERY_PORT", discovery.udp.port);
    useDiscoveryPlatform(*container, std::move(discovery));
    container->provide(updateFrameworkProvider(), std::move(updateFramework));
    if (prepare) prepare(*container);
    // The running program's version as the platform reports it (receipts, the updater).
    if (auto version = registry ? registry->get<AppVersion>(plugin_names::kAppVersion) : nullptr)
        container->provide(appVersionProvider(), std::move(version));
    if (registry) useFilePicker(*container, registry->get<FilePicker>(plugin_names::kFilePicker));

    // Nothing in these builds waits, so each is done when its call returns (the log files
    // excepted, which attach once their folder is known).
    auto logBuffer = [container]() -> QCoro::Task<void> {
        co_await container->get(logBufferProvider());
    };
    build("the log buffer", logBuffer);
    early.stop();
    startLogFiles(container, early.records());
    early.clear();
    auto startedAt = [container]() -> QCoro::Task<void> {
        co_await container->get(serverStartedAtProvider());
    };
    build("the server start time", startedAt);
    auto printResults = [container]() -> QCoro::Task<void> {
        co_await container->get(printResultBufferProvider());
    };
    build("the print-result buffer", printResults);

    // Nothing is served from a folder the server cannot store in: the process ends at once, so
    // that whoever started it (systemd, the operator) learns of it.
    std::optional<std::string> unusable;
    try {
        std::shared_ptr<db::AppDatabase> database = co_await container->get(databaseProvider());
        co_await checkDataFolder(std::move(database), dataFolder());
    } catch (const DataFolderUnusable& e) {
        unusable = "cannot use the data folder " + escapeForLog(e.folder()) + ": " +
                   escapeForLog(e.what()) + " \u2014 not starting";
    } catch (...) {
        unusable = "cannot use the data folder " + escapeForLog(dataFolder()) + ": " +
                   escapeForLog(currentExceptionText()) + " \u2014 not starting";
    }
    if (unusable) {
        kAppMainLog.severe(*unusable);
        QCoreApplication::exit(1);
        co_return;
    }

    running.shutdown = std::make_shared<ServerShutdown>(*container);
    registerServerShutdown(*container, running.shutdown);

    runWarmUp(container);

    std::shared_ptr<ServerShutdown> shutdown = running.shutdown;
    running.signalWatcher = std::make_unique<UnixSignalWatcher>([shutdown](int signo) {
        kAppMainLog.info(std::string("received ") + signalName(signo) + " \u2014 shutting down");
        shutDownAndExit(shutdown);
    });

    keepSessionBuilt(container);
    if (window) {
        // The terminals need the LAN server before anyone needs the window, and building the
        // window (its widgets, fonts and first paint) holds the event loop for a fifth of a
        // second: it waits for the server first, for a while at most.
        QTimer serving;
        serving.setSingleShot(true);
        serving.start(kWindowWaitsForServerMs);
        openWhenServing(container, &serving);
        auto served = qCoro(&serving, &QTimer::timeout);
        co_await std::move(served);
        // The server serves without its window: a window that cannot be built is logged.
        try {
            ui::MonitorSources sources = co_await monitorSources(*container);
            ui::BootGate* gate =
                ui::installServerApp(window, std::move(sources), migrationScreenMaker(*container));
            followBootGate(*container, gate);
        } catch (...) {
            kAppMainLog.severe("the monitoring window could not be built", currentExceptionText());
        }
        // Owned by the window; it asks before the close stops the server.
        new ui::CloseQuestion(window, windowTexts(container),
                              [shutdown] { shutDownAndExit(shutdown); });
        window->show();
    }
}

// Nobody awaits the start-up, so a failure would otherwise leave a process that runs without
// serving anything.
QCoro::Task<void> startUp(QWidget* window, const PluginRegistry* registry, EarlyRecords& early,
                          Running& running, std::function<void(ServiceContainer&)> prepare) {
    try {
        co_await startUpSteps(window, registry, early, running, prepare);
    } catch (...) {
        kAppMainLog.severe("start-up failed", currentExceptionText());
        QCoreApplication::exit(1);
    }
}

// The event loop ended without a shutdown (start-up failed after the container was made): a
// short local loop lets the run finish its socket and database work.
QCoro::Task<void> runAndMark(std::shared_ptr<ServerShutdown> shutdown, std::shared_ptr<bool> done) {
    co_await shutdown->run();
    *done = true;
}

void shutDownAfterLoop(const std::shared_ptr<ServerShutdown>& shutdown) {
    auto done = std::make_shared<bool>(false);
    runAndMark(shutdown, done);
    QDeadlineTimer deadline(10000);
    QEventLoop loop;
    while (!*done && !deadline.hasExpired())
        loop.processEvents(QEventLoop::AllEvents, 20);
}
}  // namespace

int appMain(QWidget* window, PluginRegistry* registry,
            std::function<void(ServiceContainer&)> prepare) {
    EarlyRecords early;
    Running running;
    QTimer::singleShot(0, [&] { startUp(window, registry, early, running, std::move(prepare)); });
    const int code = QCoreApplication::exec();
    if (running.shutdown && !running.shutdown->hasStarted()) shutDownAfterLoop(running.shutdown);
    running.signalWatcher.reset();
    // What is left (the container's teardown, the last log lines) finishes without being cut.
    ignoreTerminationSignals();
    return code;
}

}  // namespace kelmor
