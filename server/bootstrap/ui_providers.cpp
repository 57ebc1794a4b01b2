#include "server/bootstrap/ui_providers.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/core/services/wipe_backup.h"
#include "server/l10n/locale_controller.h"
// The settings section's sources.
#include "server/auth/auth_service.h"
#include "server/bootstrap/bind_check.h"
#include "server/bootstrap/discovery_providers.h"
#include "server/bootstrap/fiscal_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/sync_providers.h"
#include "server/fiscal/fiscal_block_state.h"
#include "server/sync/bootstrap_pull_controller.h"
#include "server/ui/settings_section.h"
// The logs and updates sections' sources.
#include "server/bootstrap/event_providers.h"
#include "server/core/services/log_buffer.h"
#include "server/ui/logs_section.h"
#include "server/ui/updates_section.h"
#include "updater/release_api.h"
#include "updater/updater_port.h"
#include "updater/updater_scheduler.h"

#include <QDesktopServices>
#include <QDir>
#include <QStandardPaths>
#include <QUrl>

#include <QPointer>

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

const Logger kUiProvidersLog{"ui_providers"};

enum class WipeKind { fullLogout, clearLocalData };

QCoro::Task<void> runWipe(ServiceContainer* container, WipeKind wipe, bool force) {
    auto controller = co_await container->get(serverConfigControllerProvider());
    ServerConfigController::BeforeForcedWipe backup;
    if (force) backup = backupBeforeForcedWipe();
    if (wipe == WipeKind::fullLogout)
        co_await controller->fullLogout(force, std::move(backup));
    else
        co_await controller->clearLocalData(force, std::move(backup));
}

}  // namespace

std::string selectedBranchName(const ServerConfig* config, const OrderedJson* branches) {
    if (!config || !config->branchId || config->branchId->empty()) return {};
    const std::string& id = *config->branchId;
    if (branches && branches->is_array()) {
        for (const auto& branch : *branches) {
            if (!branch.is_object()) continue;
            const auto found = branch.find("id");
            if (found == branch.end()) continue;
            const std::string branchId =
                found->is_string() ? found->get<std::string>() : found->dump();
            if (branchId != id) continue;
            const auto name = branch.find("name");
            if (name != branch.end() && name->is_string() && !name->get<std::string>().empty())
                return name->get<std::string>();
        }
    }
    return id;
}

// ---- The settings section: its sources over the configuration controller, the LAN server,
// the fiscal block state and the bootstrap pull, and its builder on the rail.
namespace {

const Logger kSettingsSourcesLog{"settings_sources"};

// Whether the container still stands: set false when it disposes its services, so a section that
// outlives it never reaches into it.
const ServiceDef<bool>& settingsContainerAliveProvider() {
    static const ServiceDef<bool> def(
        "settingsContainerAlive", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<bool>> {
            auto alive = std::make_shared<bool>(true);
            scope.onDispose([alive] { *alive = false; });
            co_return alive;
        });
    return def;
}

// Calls `changed` after every build of the service for as long as `context` lives.
template <typename T>
ui::SectionWatch settingsWatch(ServiceContainer* c, std::shared_ptr<bool> alive,
                               const ServiceDef<T>& def) {
    return [c, alive, &def](QObject* context, std::function<void()> changed) {
        if (!*alive) return;
        QPointer<QObject> guard(context);
        const ServiceContainer::ListenerId id =
            c->listen<T>(def, [guard, changed](std::shared_ptr<T>, std::exception_ptr) {
                if (guard) changed();
            });
        QObject::connect(context, &QObject::destroyed, [c, alive, id] {
            if (*alive) c->unlisten(id);
        });
    };
}

// Calls `changed` at every emission of the service's signal, following each rebuilt service,
// for as long as `context` lives.
template <typename T, typename Signal>
ui::SectionWatch settingsWatchSignal(ServiceContainer* c, std::shared_ptr<bool> alive,
                                     const ServiceDef<T>& def, Signal signal) {
    return [c, alive, &def, signal](QObject* context, std::function<void()> changed) {
        if (!*alive) return;
        QPointer<QObject> guard(context);
        const ServiceContainer::ListenerId id = c->listen<T>(
            def, [guard, changed, signal](std::shared_ptr<T> service, std::exception_ptr) {
                if (!guard) return;
                if (service)
                    QObject::connect(service.get(), signal, guard.data(), [changed] { changed(); });
                changed();
            });
        if (const std::shared_ptr<T> service = c->peek(def))
            QObject::connect(service.get(), signal, context, [changed] { changed(); });
        QObject::connect(context, &QObject::destroyed, [c, alive, id] {
            if (*alive) c->unlisten(id);
        });
    };
}

QCoro::Task<void> stopLanServerForSettings(ServiceContainer* c) {
    const std::shared_ptr<RestServerController> current = c->peek(restServerControllerProvider());
    if (!current) co_return;
    std::shared_ptr<RestServer> server = current->takeServer();
    if (!server) co_return;
    co_await server->stop();
}

QCoro::Task<void> restartLanServerForSettings(ServiceContainer* c) {
    QCoro::Task<std::shared_ptr<RestServerController>> restarting =
        RestServerController::restart(*c);
    co_await std::move(restarting);
}

QCoro::Task<void> checkBindForSettings(ServiceContainer* c, std::string host, int port) {
    BindCheckRules rules;
    bool ok = false;
    const int control = qEnvironmentVariableIntValue("KELMOR_CONTROL_PORT", &ok);
    rules.reservedPorts.push_back(ok ? control : 28082);
    if (const auto discovery = c->peek(discoveryPlatformProvider()))
        rules.reservedPorts.push_back(discovery->udp.port);
    else
        rules.reservedPorts.push_back(UdpDiscoveryOptions::kDefaultPort);
    if (const auto config = c->peek(serverConfigProvider())) rules.currentPort = config->port;
    checkBindAddress(host, port, rules);
    co_return;
}

QCoro::Task<void> pullAfterClearForSettings(ServiceContainer* c) {
    try {
        QCoro::Task<std::shared_ptr<BootstrapPullController>> finding =
            c->get(bootstrapPullControllerProvider());
        std::shared_ptr<BootstrapPullController> pull = co_await std::move(finding);
        QCoro::Task<void> running = pull->run();
        co_await std::move(running);
    } catch (...) {
        // The controller keeps its own outcome, which the sync section shows.
        kSettingsSourcesLog.warning("the pull after clearing did not run", currentExceptionText());
    }
}

QCoro::Task<void> clearFiscalBlockForSettings(ServiceContainer* c) {
    QCoro::Task<std::shared_ptr<FiscalBlockState>> finding = c->get(fiscalBlockStateProvider());
    std::shared_ptr<FiscalBlockState> state = co_await std::move(finding);
    QCoro::Task<void> clearing = state->clearManualBlock();
    co_await std::move(clearing);
}

QCoro::Task<void> addSettingsSection(ServiceContainer& container, ui::MonitorSources& sources) {
    ServiceContainer* c = &container;
    std::shared_ptr<bool> alive = co_await container.get(settingsContainerAliveProvider());
    ui::SettingsSources settings;
    settings.texts = sources.dangerous.texts;
    settings.locale = sources.locale;
    settings.dangerous = sources.dangerous;
    settings.config = [c, alive]() -> ui::SettingsConfig {
        if (!*alive) return {};
        return {c->peek(serverConfigProvider()), {}};
    };
    settings.watchConfig = settingsWatch(c, alive, serverConfigProvider());
    settings.controller = [c, alive]() -> QCoro::Task<std::shared_ptr<ServerConfigController>> {
        if (!*alive) throw std::runtime_error("the server is shutting down");
        return c->get(serverConfigControllerProvider());
    };
    settings.stopServer = [c] { return stopLanServerForSettings(c); };
    settings.restartServer = [c] { return restartLanServerForSettings(c); };
    settings.checkBind = [c](std::string host, int port) {
        return checkBindForSettings(c, std::move(host), port);
    };
    settings.pullAfterClear = [c, alive] {
        if (*alive) pullAfterClearForSettings(c);
    };
    settings.resetKeys = ServerConfigController::resetKeys();
    settings.fiscal.taxIntegration = [c, alive] {
        const std::shared_ptr<bool> tax =
            *alive ? c->peek(taxIntegrationEnabledProvider()) : nullptr;
        return tax && *tax;
    };
    settings.fiscal.watchTaxIntegration = settingsWatch(c, alive, taxIntegrationEnabledProvider());
    settings.fiscal.blockStatus = [c, alive]() -> std::optional<FiscalBlockStatus> {
        const auto state = *alive ? c->peek(fiscalBlockStateProvider()) : nullptr;
        if (!state) return std::nullopt;
        return state->status(0);
    };
    // The block state tells of every change itself; a rebuilt one is followed too.
    settings.fiscal.watchBlock =
        settingsWatchSignal(c, alive, fiscalBlockStateProvider(), &FiscalBlockState::statusChanged);
    settings.fiscal.clearBlock = [c] { return clearFiscalBlockForSettings(c); };
    sources.sections[ui::RailEntry::Settings] = [settings, c, alive]() -> QWidget* {
        ui::SettingsSources shown = settings;
        // Clearing the local data needs someone signed in, as the boot gate decides it.
        const std::shared_ptr<AuthService> auth = *alive ? c->peek(authServiceProvider()) : nullptr;
        shown.signedIn = auth && auth->profile().has_value();
        return new ui::SettingsSection(shown);
    };
}

}  // namespace
// ---- End of the settings section.

// ---- The logs and updates sections: the log buffer and the folder of the hourly log files;
// the update scheduler, the release feed and the update framework.
namespace {

const Logger kLogsUpdatesSourcesLog{"logs_updates_sources"};

QCoro::Task<QString> logsFolderForSection() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (data.isEmpty()) throw std::runtime_error("no application data folder");
    const QString folder = data + "/logs";
    if (!QDir().mkpath(folder)) throw std::runtime_error("cannot create " + folder.toStdString());
    co_return folder;
}

// The desktop's file browser, started with the folder as its one argument: no shell reads it.
QCoro::Task<void> openFolderForSection(QString folder) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        throw std::runtime_error("no file browser answered for " + folder.toStdString());
    co_return;
}

QCoro::Task<std::vector<ReleaseVersion>> releaseVersionsForSection(ServiceContainer* c) {
    QCoro::Task<std::shared_ptr<ReleaseApi>> finding = c->get(releaseApiProvider());
    std::shared_ptr<ReleaseApi> api = co_await std::move(finding);
    QCoro::Task<std::vector<ReleaseVersion>> listing = api->versions();
    co_return co_await std::move(listing);
}

QCoro::Task<void> checkUpdatesForSection(ServiceContainer* c) {
    QCoro::Task<std::shared_ptr<UpdaterScheduler>> finding = c->get(updaterSchedulerProvider());
    std::shared_ptr<UpdaterScheduler> scheduler = co_await std::move(finding);
    QCoro::Task<void> ticking = scheduler->tickOnce();
    co_await std::move(ticking);
}

QCoro::Task<void> switchVersionForSection(ServiceContainer* c, std::string version) {
    QCoro::Task<std::shared_ptr<UpdaterPort>> finding = c->get(updaterPortProvider());
    std::shared_ptr<UpdaterPort> port = co_await std::move(finding);
    const std::string channel = rollbackChannel(version);
    QCoro::Task<std::optional<std::string>> downloading = port->checkAndDownload(true, channel);
    const std::optional<std::string> found = co_await std::move(downloading);
    if (!found) {
        kLogsUpdatesSourcesLog.info("no release on the channel " + channel);
        co_return;
    }
    QCoro::Task<void> installing = port->applyAndRestart(true, channel);
    co_await std::move(installing);
}

QCoro::Task<void> addLogsAndUpdatesSections(ServiceContainer& container,
                                            ui::MonitorSources& sources) {
    ServiceContainer* c = &container;
    std::shared_ptr<bool> alive = co_await container.get(settingsContainerAliveProvider());

    ui::LogsSources logs;
    logs.texts = sources.dangerous.texts;
    std::shared_ptr<LogBuffer> buffer;
    try {
        buffer = co_await container.get(logBufferProvider());
    } catch (...) {
        kLogsUpdatesSourcesLog.warning("the log buffer is not there", currentExceptionText());
    }
    std::weak_ptr<LogBuffer> weakBuffer = buffer;
    logs.records = [weakBuffer] {
        const std::shared_ptr<LogBuffer> b = weakBuffer.lock();
        return b ? b->records() : std::vector<LogRecord>{};
    };
    logs.watchRecords = [weakBuffer](QObject* context, std::function<void()> changed) {
        if (const std::shared_ptr<LogBuffer> b = weakBuffer.lock())
            b->listen(context, [changed](const LogRecord&) { changed(); });
    };
    logs.clear = [weakBuffer] {
        if (const std::shared_ptr<LogBuffer> b = weakBuffer.lock()) b->clear();
    };
    logs.logsFolder = [] { return logsFolderForSection(); };
    logs.openFolder = [](QString folder) { return openFolderForSection(std::move(folder)); };
    sources.sections[ui::RailEntry::Logs] = [logs]() -> QWidget* {
        return new ui::LogsSection(logs);
    };

    ui::UpdatesSources updates;
    updates.texts = sources.dangerous.texts;
    const std::string running = sources.appVersion;
    updates.currentVersion = [running] { return running; };
    updates.state = [c, alive]() -> std::optional<UpdaterState> {
        const auto scheduler = *alive ? c->peek(updaterSchedulerProvider()) : nullptr;
        if (!scheduler) return std::nullopt;
        return scheduler->state();
    };
    updates.watchState =
        settingsWatchSignal(c, alive, updaterSchedulerProvider(), &UpdaterScheduler::stateChanged);
    updates.versions = [c] { return releaseVersionsForSection(c); };
    updates.checkNow = [c] { return checkUpdatesForSection(c); };
    updates.switchTo = [c](std::string version) {
        return switchVersionForSection(c, std::move(version));
    };
    sources.sections[ui::RailEntry::Updates] = [updates]() -> QWidget* {
        return new ui::UpdatesSection(updates);
    };
}

}  // namespace
// ---- End of the logs and updates sections.

QCoro::Task<ui::MonitorSources> monitorSources(ServiceContainer& container) {
    ui::MonitorSources sources;
    sources.locale = co_await container.get(localeControllerProvider());
    try {
        sources.appVersion = *co_await container.get(currentAppVersionProvider());
    } catch (...) {
        kUiProvidersLog.warning("the running version is not known", currentExceptionText());
    }
    ServiceContainer* owner = &container;
    sources.dangerous.fullLogout = [owner](bool force) {
        return runWipe(owner, WipeKind::fullLogout, force);
    };
    sources.dangerous.clearLocalData = [owner](bool force) {
        return runWipe(owner, WipeKind::clearLocalData, force);
    };
    sources.dangerous.branchName = [owner] {
        return selectedBranchName(owner->peek(serverConfigProvider()).get(),
                                  owner->peek(cachedBranchesProvider()).get());
    };
    // The session is built again from what is stored, as after any sign-out of the window.
    sources.signedOut = [owner] { owner->invalidate(authServiceProvider()); };
    std::shared_ptr<LocaleController> locale = sources.locale;
    sources.dangerous.texts = [locale]() -> const ServerLocalizations& {
        return locale->localizations();
    };
    co_await addSettingsSection(container, sources);
    co_await addLogsAndUpdatesSections(container, sources);
    co_return sources;
}

}  // namespace kelmor
