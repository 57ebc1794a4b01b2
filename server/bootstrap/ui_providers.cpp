/*
 * Builds the set of sources from which the monitor window draws its screens, each source a
 * callback or feed over the service container. `monitorSources` runs first and in a fixed order:
 * locale, running version and install ability, then the dangerous actions and texts, and after
 * those the sections, because the sections copy what is already set. Actions are small coroutines
 * that fetch a service when called, while getters only peek at what is built. State reaches the
 * screens in two ways: watches that tell a section to read again, and shared `ValueFeed`s that
 * carry the value itself and follow a service through its rebuilds.
 */
#include "server/bootstrap/ui_providers.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/bootstrap/routing_screens_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/update_install.h"
#include "server/bootstrap/updater_providers.h"
#include "server/bootstrap/watch_section_providers.h"
#include "server/core/services/wipe_backup.h"
#include "server/l10n/locale_controller.h"
// The settings section's sources.
#include "server/auth/auth_service.h"
#include "server/bootstrap/discovery_providers.h"
#include "server/bootstrap/fiscal_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/sync_providers.h"
#include "server/fiscal/fiscal_block_state.h"
#include "server/rest/bind_check.h"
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

// The status screen's block.
#include "api_client/src/endpoints/profile_endpoint.h"
#include "local_db/src/database/app_database.h"
#include "server/auth/cloud_auth_service.h"
#include "server/bootstrap/fiscal_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/server_shutdown.h"
#include "server/bootstrap/sync_providers.h"
#include "server/core/services/logout_safety.h"
#include "server/core/services/uptime_ticker.h"
#include "server/fiscal/fiscal_module_probe.h"
#include "server/sync/bootstrap_pull_controller.h"
#include "server/ui/organization_section.h"
#include "server/ui/overview_section.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

const Logger kUiProvidersLog{"ui_providers"};

enum class WipeKind { fullLogout, clearLocalData };

// Returns the path of the backup taken before a forced wipe. The result is empty when `force` is
// false, since no backup step is then handed to the controller, and also when the backup step
// never reports a path.
QCoro::Task<std::string> runWipe(ServiceContainer* container, WipeKind wipe, bool force) {
    auto controller = co_await container->get(serverConfigControllerProvider());
    ServerConfigController::BeforeForcedWipe backup;
    auto taken = std::make_shared<std::string>();
    // The path sits in a shared string because the callback is moved into the controller and runs
    // there. It has to be read after the wipe has been awaited; before that it is still empty.
    if (force) backup = backupBeforeForcedWipe([taken](const std::string& path) { *taken = path; });
    if (wipe == WipeKind::fullLogout)
        co_await controller->fullLogout(force, std::move(backup));
    else
        co_await controller->clearLocalData(force, std::move(backup));
    co_return *taken;
}

}  // namespace

// Yields the name to show for the configured branch, falling back to its id. Null arguments are
// allowed: without a configuration or a branch id the result is empty, and without a usable list
// it is the id.
std::string selectedBranchName(const ServerConfig* config, const OrderedJson* branches) {
    if (!config || !config->branchId || config->branchId->empty()) return {};
    const std::string& id = *config->branchId;
    if (branches && branches->is_array()) {
        for (const auto& branch : *branches) {
            if (!branch.is_object()) continue;
            const auto found = branch.find("id");
            if (found == branch.end()) continue;
            // Ids are compared as text, whether the list holds strings or numbers. With the
            // configured id "7", an entry whose id is the number 7 dumps to 7 and matches; a
            // string is taken as it is, because dumping it would add quotes and never match.
            const std::string branchId =
                found->is_string() ? found->get<std::string>() : found->dump();
            if (branchId != id) continue;
            const auto name = branch.find("name");
            if (name != branch.end() && name->is_string() && !name->get<std::string>().empty())
                return name->get<std::string>();
        }
    }
    // Reached when the list is absent, holds no such id, or holds it with a missing, empty or
    // non-text name: a branch "7" without a name is shown as "7".
    return id;
}

// ---- The settings section: its sources over the configuration controller, the LAN server,
// the fiscal block state and the bootstrap pull, and its builder on the rail.
namespace {

const Logger kSettingsSourcesLog{"settings_sources"};

// Whether the container still stands: set false when it disposes its services, so a section that
// outlives it never reaches into it.
const ServiceDef<bool>& settingsContainerAliveProvider() {
    // Static because callers get a reference, and the watches below keep such references for later
    // calls.
    static const ServiceDef<bool> def(
        "settingsContainerAlive", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<bool>> {
            auto alive = std::make_shared<bool>(true);
            // The callback and every holder share one bool, so it can still be read after the
            // container has gone. Callers test it before they touch their plain container pointer.
            scope.onDispose([alive] { *alive = false; });
            co_return alive;
        });
    return def;
}

// Calls `changed` after every build of the service for as long as `context` lives.
template <typename T>
ui::SectionWatch settingsWatch(ServiceContainer* c, std::shared_ptr<bool> alive,
                               const ServiceDef<T>& def) {
    // The returned watch keeps the definition by reference and the container by pointer. The
    // definition must therefore outlive the watch, while the container is guarded by `alive`.
    return [c, alive, &def](QObject* context, std::function<void()> changed) {
        if (!*alive) return;
        QPointer<QObject> guard(context);
        // The listener ignores both the value and the error, so a failed build also calls
        // `changed`. The section then reads the state again through its own getter.
        const ServiceContainer::ListenerId id =
            c->listen<T>(def, [guard, changed](std::shared_ptr<T>, std::exception_ptr) {
                if (guard) changed();
            });
        // Takes the listener back when the watching object dies, so that reopening a section does
        // not pile up listeners. The flag is tested again here, since a section may be destroyed
        // after the container has disposed its services.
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
    // Joins two sources of change: the listener notices a new instance of the service, and a
    // signal connection on each instance notices changes inside it. Without the first, a rebuild
    // would leave the section attached to an instance that is no longer in use.
    return [c, alive, &def, signal](QObject* context, std::function<void()> changed) {
        if (!*alive) return;
        QPointer<QObject> guard(context);
        const ServiceContainer::ListenerId id = c->listen<T>(
            def, [guard, changed, signal](std::shared_ptr<T> service, std::exception_ptr) {
                if (!guard) return;
                // Each new instance needs its own connection, and Qt drops the old one when the
                // old instance is destroyed. `changed` follows even for a null or failed build, so
                // the section does not go on showing the earlier instance's state.
                if (service)
                    QObject::connect(service.get(), signal, guard.data(), [changed] { changed(); });
                changed();
            });
        // An instance that is already built gets its connection here. This branch does not call
        // `changed`, so a watcher reads the present state for itself.
        if (const std::shared_ptr<T> service = c->peek(def))
            QObject::connect(service.get(), signal, context, [changed] { changed(); });
        QObject::connect(context, &QObject::destroyed, [c, alive, id] {
            if (*alive) c->unlisten(id);
        });
    };
}

QCoro::Task<void> stopLanServerForSettings(ServiceContainer* c) {
    // Peeks so that a stop never builds a controller merely to shut it down. With no controller,
    // or with one that holds no server, stopping is a quiet no-op.
    const std::shared_ptr<RestServerController> current = c->peek(restServerControllerProvider());
    if (!current) co_return;
    // The server is taken out of the controller before the wait, and this coroutine's own pointer
    // keeps it alive until `stop` has finished.
    std::shared_ptr<RestServer> server = current->takeServer();
    if (!server) co_return;
    co_await server->stop();
}

QCoro::Task<void> restartLanServerForSettings(ServiceContainer* c) {
    // The restarted controller is dropped, because the section only needs to know that the restart
    // finished. A failure reaches it as an exception from the awaited task.
    QCoro::Task<std::shared_ptr<RestServerController>> restarting =
        RestServerController::restart(*c);
    co_await std::move(restarting);
}

// Gathers the ports that may not be used and the present port, then hands the decision to
// `checkBindAddress`. Nothing is returned, so a refusal can reach the caller only as an exception.
QCoro::Task<void> checkBindForSettings(ServiceContainer* c, std::string host, int port) {
    BindCheckRules rules;
    bool ok = false;
    // `ok` is false when the variable is unset or is not a whole number. KELMOR_CONTROL_PORT=29000
    // reserves 29000, while an unset value or "abc" reserves 28082.
    const int control = qEnvironmentVariableIntValue("KELMOR_CONTROL_PORT", &ok);
    rules.reservedPorts.push_back(ok ? control : 28082);
    // The port in use by discovery is reserved when its platform has been built, otherwise the
    // default one, so the rule holds even before discovery is up.
    if (const auto discovery = c->peek(discoveryPlatformProvider()))
        rules.reservedPorts.push_back(discovery->udp.port);
    else
        rules.reservedPorts.push_back(UdpDiscoveryOptions::kDefaultPort);
    if (const auto config = c->peek(serverConfigProvider())) rules.currentPort = config->port;
    checkBindAddress(host, port, rules);
    // With no await in the body, this statement is what makes the function a coroutine. An
    // exception from the check is therefore stored in the task and surfaces when the caller awaits
    // it.
    co_return;
}

QCoro::Task<void> pullAfterClearForSettings(ServiceContainer* c) {
    // The settings callback drops this task, so an exception leaving it would reach nobody. It
    // covers both finding the controller and running the pull.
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
    // Uses `get`, so a block can be cleared even when nothing has built its state yet. The section
    // learns of the result through `watchBlock`, not from this call.
    QCoro::Task<std::shared_ptr<FiscalBlockState>> finding = c->get(fiscalBlockStateProvider());
    std::shared_ptr<FiscalBlockState> state = co_await std::move(finding);
    QCoro::Task<void> clearing = state->clearManualBlock();
    co_await std::move(clearing);
}

// Reads `texts`, `locale` and `dangerous` out of `sources` by copy, so they must be filled in
// before this runs. A callback put there later would be missing from the settings screen.
QCoro::Task<void> addSettingsSection(ServiceContainer& container, ui::MonitorSources& sources) {
    ServiceContainer* c = &container;
    std::shared_ptr<bool> alive = co_await container.get(settingsContainerAliveProvider());
    ui::SettingsSources settings;
    settings.texts = sources.dangerous.texts;
    settings.locale = sources.locale;
    settings.dangerous = sources.dangerous;
    // Gives an empty configuration after disposal and a null one before the first build. Reading
    // it never starts a build, so the section can call it on each change.
    settings.config = [c, alive]() -> ui::SettingsConfig {
        if (!*alive) return {};
        return {c->peek(serverConfigProvider()), {}};
    };
    settings.watchConfig = settingsWatch(c, alive, serverConfigProvider());
    // This lambda is not a coroutine, so during shutdown the exception comes out of the call
    // itself and not out of the returned task. A caller has to guard the call as well as the
    // await.
    settings.controller = [c, alive]() -> QCoro::Task<std::shared_ptr<ServerConfigController>> {
        if (!*alive) throw std::runtime_error("the server is shutting down");
        return c->get(serverConfigControllerProvider());
    };
    // These callbacks only forward to named coroutines. The arguments are then copied into the
    // coroutine's own frame, whereas a coroutine lambda would read its captures from the lambda
    // object, which may be gone after the first suspension.
    settings.stopServer = [c] { return stopLanServerForSettings(c); };
    settings.restartServer = [c] { return restartLanServerForSettings(c); };
    settings.checkBind = [c](std::string host, int port) {
        return checkBindForSettings(c, std::move(host), port);
    };
    // The returned task is dropped on purpose: the pull runs on by itself while the section
    // carries on. This relies on the called function catching its own exceptions.
    settings.pullAfterClear = [c, alive] {
        if (*alive) pullAfterClearForSettings(c);
    };
    settings.resetKeys = ServerConfigController::resetKeys();
    // Disposed, not yet built and switched off all read as false, so the fiscal part appears only
    // once the setting is known to be on.
    settings.fiscal.taxIntegration = [c, alive] {
        const std::shared_ptr<bool> tax =
            *alive ? c->peek(taxIntegrationEnabledProvider()) : nullptr;
        return tax && *tax;
    };
    settings.fiscal.watchTaxIntegration = settingsWatch(c, alive, taxIntegrationEnabledProvider());
    // No value means that the block state cannot be read at present, because it is not built or
    // the container is disposed. That is kept apart from a status that reports no block.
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
        // Each opening of the section works on its own copy, since the captured sources are
        // constant inside the lambda. `signedIn` is a snapshot of that moment and stays as it is
        // until the section is built again.
        ui::SettingsSources shown = settings;
        // Clearing the local data needs someone signed in, as the boot gate decides it.
        const std::shared_ptr<AuthService> auth = *alive ? c->peek(authServiceProvider()) : nullptr;
        shown.signedIn = auth && auth->signedIn();
        return new ui::SettingsSection(shown);
    };
}

}  // namespace
// ---- End of the settings section.

// ---- The logs and updates sections: the log buffer and the folder of the hourly log files;
// the update scheduler, the release feed and the update framework.
namespace {

const Logger kLogsUpdatesSourcesLog{"logs_updates_sources"};

// Creates the folder on demand, so the section can open it before any log file exists; `mkpath`
// also succeeds when the folder is already there. The exceptions arrive when the task is awaited.
QCoro::Task<QString> logsFolderForSection() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (data.isEmpty()) throw std::runtime_error("no application data folder");
    const QString folder = data + "/logs";
    if (!QDir().mkpath(folder)) throw std::runtime_error("cannot create " + folder.toStdString());
    co_return folder;
}

// The desktop's file browser, started with the folder as its one argument: no shell reads it.
QCoro::Task<void> openFolderForSection(QString folder) {
    // `fromLocalFile` keeps characters such as # as part of the path, where parsing the same text
    // as a URL would cut it off at that point. A false result becomes an exception, so the section
    // can report it.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        throw std::runtime_error("no file browser answered for " + folder.toStdString());
    co_return;
}

QCoro::Task<std::vector<ReleaseVersion>> releaseVersionsForSection(ServiceContainer* c) {
    QCoro::Task<std::shared_ptr<ReleaseApi>> finding = c->get(releaseApiProvider());
    // The local pointer keeps this instance alive until the listing has finished, even if the
    // container replaces it meanwhile.
    std::shared_ptr<ReleaseApi> api = co_await std::move(finding);
    QCoro::Task<std::vector<ReleaseVersion>> listing = api->versions();
    co_return co_await std::move(listing);
}

QCoro::Task<void> checkUpdatesForSection(ServiceContainer* c) {
    QCoro::Task<std::shared_ptr<UpdaterScheduler>> finding = c->get(updaterSchedulerProvider());
    std::shared_ptr<UpdaterScheduler> scheduler = co_await std::move(finding);
    // Runs one tick of the same scheduler that `watchState` follows, so a new state reaches the
    // section through that signal while this task only reports completion or failure.
    QCoro::Task<void> ticking = scheduler->tickOnce();
    co_await std::move(ticking);
}

QCoro::Task<void> switchVersionForSection(ServiceContainer* c, std::string version) {
    UpdateInstallRequest request;
    request.downgrade = true;
    // The chosen version enters the request only as the channel derived from it; together with the
    // downgrade flag, that is all that sets this apart from the ordinary install.
    request.channel = rollbackChannel(version);
    QCoro::Task<void> installing = installUpdate(*c, std::move(request));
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
        // A missing buffer costs only the records. The pointer stays null, the list reads as
        // empty, watching and clearing do nothing, and the folder actions still work.
        buffer = co_await container.get(logBufferProvider());
    } catch (...) {
        kLogsUpdatesSourcesLog.warning("the log buffer is not there", currentExceptionText());
    }
    // Held weakly so that an open logs section does not prolong the buffer's life. Each callback
    // locks it again and copes with it being gone.
    std::weak_ptr<LogBuffer> weakBuffer = buffer;
    logs.records = [weakBuffer] {
        const std::shared_ptr<LogBuffer> b = weakBuffer.lock();
        return b ? b->records() : std::vector<LogRecord>{};
    };
    // The new record itself is ignored; `changed` makes the section fetch the whole list through
    // `records`. The context is handed to the buffer with the callback.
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
    // Copied so that the callback does not depend on `sources`, which the caller receives by
    // value. The text is empty when the running version could not be found out.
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
    // A copy of the answer found at the start of `monitorSources`, so that answer must be settled
    // before this function is called.
    updates.installable = sources.status.updatesInstallable;
    sources.sections[ui::RailEntry::Updates] = [updates]() -> QWidget* {
        return new ui::UpdatesSection(updates);
    };
}

}  // namespace
// ---- End of the logs and updates sections.

QCoro::Task<ui::MonitorSources> monitorSources(ServiceContainer& container) {
    ui::MonitorSources sources;
    // Not guarded, unlike the version and the update framework below: every section takes its
    // texts from the locale, so without it the whole call fails.
    sources.locale = co_await container.get(localeControllerProvider());
    try {
        sources.appVersion = *co_await container.get(currentAppVersionProvider());
    } catch (...) {
        kUiProvidersLog.warning("the running version is not known", currentExceptionText());
    }
    try {
        // A platform that cannot install and a framework that fails to load end in the same
        // answer, false. The window still opens, only without installing.
        sources.status.updatesInstallable =
            (co_await container.get(updaterPortProvider()))->canInstall();
    } catch (...) {
        sources.status.updatesInstallable = false;
        kUiProvidersLog.warning("the update framework is not available", currentExceptionText());
    }
    // The callbacks below hold the container by plain pointer and may be called only while it
    // exists.
    ServiceContainer* owner = &container;
    sources.dangerous.fullLogout = [owner](bool force) {
        return runWipe(owner, WipeKind::fullLogout, force);
    };
    sources.dangerous.clearLocalData = [owner](bool force) {
        return runWipe(owner, WipeKind::clearLocalData, force);
    };
    // Only a known offline state counts as unreachable. With no probe built, or while its status
    // is still unknown, the answer is true, so a missing measurement is not taken for a lost
    // connection.
    sources.dangerous.cloudReachable = [owner] {
        const auto probe = owner->peek(connectivityServiceProvider());
        return !probe || probe->lastState().status != ConnectivityStatus::offline;
    };
    sources.dangerous.branchName = [owner] {
        // The temporary pointers live until the end of this whole expression, so both objects stay
        // valid during the call. The name comes back as a copy.
        return selectedBranchName(owner->peek(serverConfigProvider()).get(),
                                  owner->peek(cachedBranchesProvider()).get());
    };
    // The session is built again from what is stored, as after any sign-out of the window.
    sources.signedOut = [owner] { owner->invalidate(authServiceProvider()); };
    // The text callback owns the controller through this pointer, which keeps the returned
    // reference valid. It asks the controller on each call, so later calls see the localizations
    // current at that time.
    std::shared_ptr<LocaleController> locale = sources.locale;
    sources.dangerous.texts = [locale]() -> const ServerLocalizations& {
        return locale->localizations();
    };
    // The watching sections: cloud, sync, connections, limits and discovery.
    addWatchingSections(container, sources);
    addStatusScreenSources(container, sources);
    // These two calls are awaited without a guard, so a failure in either passes to the caller and
    // no sources are returned.
    co_await addSettingsSection(container, sources);
    co_await addLogsAndUpdatesSections(container, sources);
    // Receipt settings: the template editor and the printer stress test.
    addReceiptSettingsSection(container, sources);
    // The printer groups and KDS groups screens of the rail.
    try {
        // A failure here costs only the group screens; what has been added to `sources` so far is
        // kept and the window still opens.
        auto routing = addRoutingSections(sources, container);
        co_await std::move(routing);
    } catch (...) {
        kUiProvidersLog.warning("the printer and KDS group screens are not available",
                                currentExceptionText());
    }
    co_return sources;
}

// ---- The status screen, its overview and organisation sections and the login screen ----

namespace {

using ui::Followed;
using ui::ValueFeed;

// Turns a stored exception into text. It is thrown again because `currentExceptionText` reads the
// exception being handled. `error` must not be null, which the callers below check first.
std::string statusErrorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return currentExceptionText();
    }
}

template <typename T>
using StatusOnBuild = std::function<void(std::shared_ptr<T>, std::exception_ptr)>;

// The service's present value or error, for a watch that starts after it was built.
template <typename T>
QCoro::Task<void> statusFirstBuild(ServiceContainer* container, const ServiceDef<T>* def,
                                   StatusOnBuild<T> onBuild) {
    std::shared_ptr<T> value;
    std::exception_ptr error;
    try {
        // Builds the service if nobody has yet, so watching a feed can be what starts it. The
        // error is kept as a value because the feed does not await this task.
        value = co_await container->get(*def);
    } catch (...) {
        error = std::current_exception();
    }
    // Called outside the try block, so an exception thrown by the callback itself is not mistaken
    // for a failed build.
    onBuild(std::move(value), error);
}

// A feed that, once watched, follows every build of the service through `onBuild`.
template <typename T, typename V>
std::shared_ptr<ValueFeed<V>>
statusFeed(ServiceContainer* container, const ServiceDef<T>& def, std::optional<V> initial,
           std::function<void(ValueFeed<V>&, std::shared_ptr<T>, std::exception_ptr)> onBuild) {
    const ServiceDef<T>* d = &def;
    // The feed passes itself in weakly, and the callback keeps it that way. A strong pointer would
    // let the container's listener hold the feed for good; once the feed is gone, the lock fails
    // and later builds are ignored.
    return std::make_shared<ValueFeed<V>>(
        std::move(initial), [container, d, onBuild](std::weak_ptr<ValueFeed<V>> weak) {
            StatusOnBuild<T> forward = [weak, onBuild](std::shared_ptr<T> value,
                                                       std::exception_ptr error) {
                if (auto feed = weak.lock()) onBuild(*feed, std::move(value), error);
            };
            // Listening starts before the first read, so a build that completes between the two
            // steps is not missed.
            container->listen<T>(*d, forward);
            statusFirstBuild<T>(container, d, forward);
        });
}

// Copying this struct copies only the pointers, so all screens share the same feeds. The
// configuration feed, for example, serves the login, overview and organisation screens at once.
struct StatusFeeds {
    std::shared_ptr<ValueFeed<ui::LanServerState>> lan;
    std::shared_ptr<ValueFeed<Followed<ConnectivityState>>> connectivity;
    std::shared_ptr<ValueFeed<Followed<CloudWsState>>> cloudWs;
    std::shared_ptr<ValueFeed<ui::SessionState>> session;
    std::shared_ptr<ValueFeed<bool>> tax;
    std::shared_ptr<ValueFeed<Followed<bool>>> fiscal;
    std::shared_ptr<ValueFeed<Followed<UpdaterState>>> updater;
    std::shared_ptr<ValueFeed<Followed<ServerConfig>>> config;
    std::shared_ptr<ValueFeed<Followed<OrderedJson>>> branches;
    std::shared_ptr<ValueFeed<DateTime>> ticker;
};

// Sets up the feeds without building any service; that waits until a feed is watched. The LAN
// state and the tax flag begin with a default, the others with no value, so a screen can tell "not
// known yet" from an answer.
StatusFeeds makeStatusFeeds(ServiceContainer* c) {
    StatusFeeds f;
    f.lan = statusFeed<RestServerController, ui::LanServerState>(
        c, restServerControllerProvider(), ui::LanServerState{},
        [c](auto& feed, std::shared_ptr<RestServerController> rest, std::exception_ptr error) {
            // Starts from a fresh state on every build, so an earlier error text or port cannot
            // linger after a restart.
            ui::LanServerState state;
            // Three outcomes: an error gives `failed`, a server with a port other than 0 gives
            // `listening`, and anything else keeps the default phase. A controller whose server is
            // absent, or whose port is still 0, is thus not shown as listening.
            if (error) {
                state.phase = ui::LanServerState::Phase::failed;
                state.error = statusErrorText(error);
            } else if (rest && rest->server() && rest->port() != 0) {
                state.phase = ui::LanServerState::Phase::listening;
                state.port = rest->port();
                auto config = c->peek(serverConfigProvider());
                state.host = config ? config->host : std::string("0.0.0.0");
            }
            feed.set(state);
        });
    f.connectivity = statusFeed<ConnectivityService, Followed<ConnectivityState>>(
        c, connectivityServiceProvider(), std::nullopt,
        [](auto& feed, std::shared_ptr<ConnectivityService> probe, std::exception_ptr error) {
            // A failed or absent probe leaves the last value standing; this feed does not pass on
            // build errors, unlike the session, updater and configuration feeds.
            if (error || !probe) return;
            // A probe that has not measured yet publishes nothing, so the screen keeps waiting
            // instead of showing an unknown status as an answer.
            if (probe->lastState().status != ConnectivityStatus::unknown)
                feed.set(Followed<ConnectivityState>::ready(probe->lastState()));
            // The service is both sender and context of the connection, so the connection ends
            // with that instance, and a rebuilt one is connected by the next run of this callback.
            // The weak pointer keeps the connection from holding the feed.
            std::weak_ptr<ValueFeed<Followed<ConnectivityState>>> weak = feed.weak_from_this();
            QObject::connect(probe.get(), &ConnectivityService::states, probe.get(),
                             [weak](const ConnectivityState& state) {
                                 if (auto target = weak.lock())
                                     target->set(Followed<ConnectivityState>::ready(state));
                             });
        });
    f.cloudWs = statusFeed<CloudWsStateFeed, Followed<CloudWsState>>(
        c, cloudWsStateProvider(), std::nullopt,
        [](auto& feed, std::shared_ptr<CloudWsStateFeed> states, std::exception_ptr error) {
            if (error || !states) return;
            // The present state is published by hand because the signal tells only of later
            // changes. A screen opened during a quiet spell would otherwise stay without a value.
            feed.set(Followed<CloudWsState>::ready(states->current()));
            std::weak_ptr<ValueFeed<Followed<CloudWsState>>> weak = feed.weak_from_this();
            QObject::connect(states.get(), &CloudWsStateFeed::changed, states.get(),
                             [weak](const CloudWsState& state) {
                                 if (auto target = weak.lock())
                                     target->set(Followed<CloudWsState>::ready(state));
                             });
        });
    f.session = statusFeed<AuthService, ui::SessionState>(
        c, authServiceProvider(), std::nullopt,
        [](auto& feed, std::shared_ptr<AuthService> auth, std::exception_ptr error) {
            if (error) {
                feed.set(ui::SessionState::failed(statusErrorText(error)));
                return;
            }
            if (!auth) return;
            // A profile kept without tokens is nobody signed in: the window asks for a sign-in.
            feed.set(ui::SessionState::ready(auth->signedIn() ? auth->profile() : std::nullopt));
            // A refused refresh drops the profile without a rebuild of the service.
            if (auto* cloud = dynamic_cast<CloudAuthService*>(auth.get())) {
                std::weak_ptr<ValueFeed<ui::SessionState>> weak = feed.weak_from_this();
                // The plain `cloud` pointer is sound because the same object sends the signal, so
                // the lambda cannot run after it is gone. `signedIn` is asked at each emission, so
                // a profile that arrives without a session is still shown as nobody signed in.
                QObject::connect(cloud, &CloudAuthService::profileChanges, cloud,
                                 [weak, cloud](const std::optional<ProfileDto>& profile) {
                                     if (auto target = weak.lock())
                                         target->set(ui::SessionState::ready(
                                             cloud->signedIn() ? profile : std::nullopt));
                                 });
            }
        });
    // A build error, a null value and a stored false all come out as false; the feed has no
    // separate way to show a failure.
    f.tax = statusFeed<bool, bool>(c, taxIntegrationEnabledProvider(), false,
                                   [](auto& feed, std::shared_ptr<bool> on,
                                      std::exception_ptr error) { feed.set(!error && on && *on); });
    f.fiscal = statusFeed<FiscalModuleProbe, Followed<bool>>(
        c, fiscalReachabilityProvider(), std::nullopt,
        [](auto& feed, std::shared_ptr<FiscalModuleProbe> probe, std::exception_ptr error) {
            // Clears the answer of the previous probe on every build, including a failed one. The
            // new probe's last result follows at once if it has one; otherwise the screen waits
            // for the first reply.
            feed.set(Followed<bool>{});
            if (error || !probe) return;
            if (probe->last()) feed.set(Followed<bool>::ready(probe->last()->online));
            std::weak_ptr<ValueFeed<Followed<bool>>> weak = feed.weak_from_this();
            // Connecting is what starts the probe's questions.
            QObject::connect(probe.get(), &FiscalModuleProbe::reachability, probe.get(),
                             [weak](const FiscalReachability& result) {
                                 if (auto target = weak.lock())
                                     target->set(Followed<bool>::ready(result.online));
                             });
        });
    f.updater = statusFeed<UpdaterScheduler, Followed<UpdaterState>>(
        c, updaterSchedulerProvider(), std::nullopt,
        [](auto& feed, std::shared_ptr<UpdaterScheduler> scheduler, std::exception_ptr error) {
            // The error is shown, not swallowed, so the status screen can tell a scheduler that
            // failed to build from one that is not ready.
            if (error) {
                feed.set(Followed<UpdaterState>::failed(statusErrorText(error)));
                return;
            }
            if (!scheduler) return;
            feed.set(Followed<UpdaterState>::ready(scheduler->state()));
            std::weak_ptr<ValueFeed<Followed<UpdaterState>>> weak = feed.weak_from_this();
            QObject::connect(scheduler.get(), &UpdaterScheduler::stateChanged, scheduler.get(),
                             [weak](const UpdaterState& state) {
                                 if (auto target = weak.lock())
                                     target->set(Followed<UpdaterState>::ready(state));
                             });
        });
    f.config = statusFeed<ServerConfig, Followed<ServerConfig>>(
        c, serverConfigProvider(), std::nullopt,
        [](auto& feed, std::shared_ptr<ServerConfig> config, std::exception_ptr error) {
            // The configuration sends no signals: a change arrives as a new build, and the feed
            // stores a copy of it. A null value without an error leaves the previous one in place.
            if (error)
                feed.set(Followed<ServerConfig>::failed(statusErrorText(error)));
            else if (config)
                feed.set(Followed<ServerConfig>::ready(*config));
        });
    f.branches = statusFeed<OrderedJson, Followed<OrderedJson>>(
        c, cachedBranchesProvider(), std::nullopt,
        [](auto& feed, std::shared_ptr<OrderedJson> branches, std::exception_ptr error) {
            if (error)
                feed.set(Followed<OrderedJson>::failed(statusErrorText(error)));
            else if (branches)
                feed.set(Followed<OrderedJson>::ready(*branches));
        });
    f.ticker = statusFeed<UptimeTicker, DateTime>(
        c, uptimeTickerProvider(), std::nullopt,
        [](auto& feed, std::shared_ptr<UptimeTicker> ticker, std::exception_ptr error) {
            if (error || !ticker) return;
            // The latest time is set at once, so the uptime does not stay blank until the next
            // tick.
            feed.set(ticker->latest());
            std::weak_ptr<ValueFeed<DateTime>> weak = feed.weak_from_this();
            QObject::connect(ticker.get(), &UptimeTicker::ticked, ticker.get(),
                             [weak](const DateTime& now) {
                                 if (auto target = weak.lock()) target->set(now);
                             });
        });
    return f;
}

// The downloaded release is what gets installed: the periodic check downloads nothing.
QCoro::Task<void> statusInstallUpdate(ServiceContainer* container) {
    QCoro::Task<void> installing = installUpdate(*container, UpdateInstallRequest{});
    co_await std::move(installing);
}

QCoro::Task<void> statusStopServer(ServiceContainer* container) {
    auto stop = co_await container->get(serverStopActionProvider());
    co_await stop->invoke();
}

// The texts are taken by value because the coroutine waits for the service before using them, and
// the caller's strings may be gone by then. A refused login leaves as an exception; the profile is
// read only after a successful one.
QCoro::Task<std::optional<ProfileDto>> statusLogin(ServiceContainer* container, std::string email,
                                                   std::string password) {
    auto auth = co_await container->get(authServiceProvider());
    co_await auth->login(std::move(email), std::move(password));
    co_return auth->profile();
}

QCoro::Task<OrderedJson> statusFetchBranches(ServiceContainer* container) {
    auto client = co_await container->get(cloudClientProvider());
    ProfileEndpoint endpoint(client);
    const std::vector<BranchDto> branches = co_await endpoint.branches();
    // Begins as an array so that an account without branches yields [] and not null. The list is
    // returned in JSON form, like the cached one, and is not stored here.
    OrderedJson list = OrderedJson::array();
    for (const BranchDto& branch : branches)
        list.push_back(branch.toJson());
    co_return list;
}

QCoro::Task<OrderedJson> statusCachedBranches(ServiceContainer* container) {
    auto cached = co_await container->get(cachedBranchesProvider());
    // Returns a copy, so the caller may keep or change it without touching the cached list. No
    // cached list gives an empty array, which `selectedBranchName` and the screens can walk as
    // usual.
    co_return cached ? *cached : OrderedJson::array();
}

QCoro::Task<LogoutSafetyReport> statusBranchSafety(ServiceContainer* container) {
    // The check takes the database by reference, so this pointer must stay in the frame until the
    // check has finished.
    auto database = co_await container->get(databaseProvider());
    co_return co_await checkLogoutSafety(*database);
}

QCoro::Task<void> statusSelectBranch(ServiceContainer* container, std::string branchId,
                                     bool confirmed) {
    auto controller = co_await container->get(serverConfigControllerProvider());
    // The confirmation is passed on unchanged and no safety check is made here;
    // `statusBranchSafety` supplies the report as a separate action.
    co_await controller->selectBranch(std::move(branchId), confirmed);
}

// Not awaited by anyone: the sync section shows how it went.
QCoro::Task<void> statusBootstrapPull(ServiceContainer* container) {
    // Catches everything, a failed build of the controller included, since an exception would
    // otherwise end in a dropped task.
    try {
        auto controller = co_await container->get(bootstrapPullControllerProvider());
        co_await controller->run();
    } catch (...) {
        kUiProvidersLog.warning("the bootstrap pull could not be started", currentExceptionText());
    }
}

}  // namespace

void addStatusScreenSources(ServiceContainer& container, ui::MonitorSources& sources) {
    ServiceContainer* owner = &container;
    // The section builders below copy these feeds, which keeps them alive after this function
    // returns and lets a reopened section find the values already gathered.
    const StatusFeeds feeds = makeStatusFeeds(owner);

    ui::StatusScreenSources& status = sources.status;
    status.lanServer = feeds.lan->watch();
    status.connectivity = feeds.connectivity->watch();
    status.cloudWs = feeds.cloudWs->watch();
    status.session = feeds.session->watch();
    status.taxIntegration = feeds.tax->watch();
    status.fiscalOnline = feeds.fiscal->watch();
    status.updater = feeds.updater->watch();
    status.installUpdate = [owner] { return statusInstallUpdate(owner); };

    // Invalidating the service is enough to refresh the screens: the session feed follows its next
    // build and passes the new profile to everyone who watches it.
    auto reloadSession = [owner] { owner->invalidate(authServiceProvider()); };
    // One set of branch actions for both the login screen and the organisation section, so
    // choosing a branch runs through the same safety and selection calls in each.
    ui::BranchActions branch;
    branch.safety = [owner] { return statusBranchSafety(owner); };
    branch.select = [owner](std::string id, bool confirmed) {
        return statusSelectBranch(owner, std::move(id), confirmed);
    };
    branch.startBootstrapPull = [owner] { statusBootstrapPull(owner); };

    ui::LoginSources& login = sources.login;
    login.config = feeds.config->watch();
    login.login = [owner](std::string email, std::string password) {
        return statusLogin(owner, std::move(email), std::move(password));
    };
    login.fetchBranches = [owner] { return statusFetchBranches(owner); };
    login.cachedBranches = [owner] { return statusCachedBranches(owner); };
    login.branch = branch;
    login.reloadSession = reloadSession;

    // Runs for each opening of the section, and each run takes new watches on the shared feeds.
    // The widget is returned as a plain pointer, so the caller has to take ownership.
    sources.sections[ui::RailEntry::Overview] = [owner, feeds]() -> QWidget* {
        ui::OverviewSources overview;
        overview.config = feeds.config->watch();
        overview.lanServer = feeds.lan->watch();
        overview.session = feeds.session->watch();
        auto started = owner->peek(serverStartedAtProvider());
        // If no start time has been recorded, the moment of opening stands in for it and the
        // uptime counts from zero. The value is fixed for this widget; only the ticker moves.
        overview.startedAt = started ? *started : DateTime::now();
        overview.ticker = feeds.ticker->watch();
        overview.stopServer = [owner] { return statusStopServer(owner); };
        return new ui::OverviewSection(std::move(overview));
    };
    sources.sections[ui::RailEntry::Organization] = [feeds, branch, reloadSession]() -> QWidget* {
        ui::OrganizationSources organization;
        organization.config = feeds.config->watch();
        organization.session = feeds.session->watch();
        // Follows the cached list through its rebuilds, whereas the login screen reads that list
        // once for each call.
        organization.branches = feeds.branches->watch();
        organization.branch = branch;
        organization.reloadSession = reloadSession;
        return new ui::OrganizationSection(std::move(organization));
    };
}

}  // namespace kelmor
