/*
 * Wires up fiscal sales: the clients of the local fiscal module, the provider chosen by kind, the
 * outbox with its sweeper, the sale service above them and the state that blocks sales.
 * Dependencies that must force a rebuild are watched, long-lived ones are read, and callbacks
 * fetch their service from the container when they run, so they meet the current one. The tax
 * integration flag steers much of this: it starts the timers, shapes the probe and the counts, and
 * allows the identity fetch. fiscalRouteSources gathers the results for the routes and tolerates
 * services that could not be built. stopFiscal ends the background work and waits a limited time
 * for a receipt under way.
 */
#include "server/bootstrap/fiscal_providers.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "fiscal_client/fds/fds_client.h"
#include "fiscal_client/fds/fds_provider.h"
#include "fiscal_client/fds/fds_secret_store.h"
#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/fiscal_contragents_actions.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "fiscal_client/rahmat/rahmat_provider.h"
#include "fiscal_client/shift_manager.h"
#include "local_db/src/database/app_database.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config_loader.h"
#include "server/fiscal/fiscal_block_state.h"
#include "server/fiscal/fiscal_flush_sweeper.h"
#include "server/fiscal/fiscal_module_probe.h"
#include "server/fiscal/fiscal_outbox_actions.h"
#include "server/fiscal/fiscal_outbox_service.h"
#include "server/fiscal/fiscal_provider_kinds.h"
#include "server/fiscal/fiscal_receipt_sync_service.h"
#include "server/fiscal/sale_receipt_service.h"

#include <QPointer>
#include <QtGlobal>

#include <exception>
#include <vector>

namespace kelmor {

namespace {
const Logger kFiscalProvidersLog{"fiscal_providers"};

constexpr int kRahmatPort = 12346;
constexpr int kFdsPort = 3449;

// An unset variable, a text that is not a number and a number outside 1 to 65535 all give the
// fallback. With the fallback 3449, the value "4000" gives port 4000, while "0", "70000" and "abc"
// give 3449.
std::string loopbackUrl(const char* variable, int fallback) {
    bool ok = false;
    const int port = qEnvironmentVariableIntValue(variable, &ok);
    return "http://127.0.0.1:" + std::to_string(ok && port >= 1 && port <= 65535 ? port : fallback);
}

// For code that cannot await: it looks only at a flag that is already there, and a missing one
// counts as off.
bool taxIntegrationNow(ServiceContainer* c) {
    const std::shared_ptr<bool> tax = c->peek(taxIntegrationEnabledProvider());
    return tax && *tax;
}

// The flag as soon as it is known: a request that comes before the session has been read
// waits for it instead of finding the integration off.
QCoro::Task<bool> taxIntegrationOnceKnown(ServiceContainer* c) {
    try {
        const std::shared_ptr<bool> tax = co_await c->get(taxIntegrationEnabledProvider());
        co_return tax&&* tax;
    } catch (...) {
        // A flag that cannot be worked out is answered as off, so the request gets an ordinary
        // answer instead of an exception.
        co_return false;
    }
}

// Starts the service's timer when the tax integration is on now, and again whenever it turns
// on later (a server signed in after its start must still drain and flush); turning it off
// stops nothing.
template <class S> void startWithTaxIntegration(ServiceScope& scope, std::shared_ptr<S> service) {
    ServiceContainer* c = &scope.container();
    // Covers a flag that was known before the listener below was added. start() can be called
    // several times on one service: here, and again each time the flag is reported as on.
    if (taxIntegrationNow(c)) service->start();
    // The listener holds the service weakly, so a listener still registered does not keep a
    // replaced service alive.
    const std::weak_ptr<S> weak = service;
    const ServiceContainer::ListenerId id = c->listen<bool>(
        taxIntegrationEnabledProvider(), [weak](std::shared_ptr<bool> tax, std::exception_ptr) {
            if (!tax || !*tax) return;
            if (const auto s = weak.lock()) s->start();
        });
    // Without this, every rebuild of the service would leave one more listener behind in the
    // container.
    scope.onDispose([c, id] { c->unlisten(id); });
}

// Called by the outbox without being awaited, so the text is taken by value and no exception
// leaves it. A fault that cannot be recorded is logged as severe, since nobody else would learn of
// it.
QCoro::Task<void> recordModuleFault(ServiceContainer* c, std::string text) {
    try {
        const std::shared_ptr<FiscalBlockState> state = co_await c->get(fiscalBlockStateProvider());
        co_await state->recordModuleFault(std::move(text));
    } catch (...) {
        kFiscalProvidersLog.severe("module fault not recorded", currentExceptionText());
    }
}

// A receipt the queue registered after its first report: reported again, as SENT.
FiscalOutboxService::Fiscalised fiscalisedLaterReport(ServiceContainer* c) {
    // The services are looked up when a receipt is registered, not when the callback is made, so a
    // rebuilt sync service is picked up. When none is built at that moment, this report is
    // skipped.
    return [c](const auto& job, const FiscalResult& result) {
        const std::shared_ptr<FiscalReceiptSyncService> sync =
            c->peek(fiscalReceiptSyncServiceProvider());
        if (!sync) return;
        // Stays without a value when the configuration is not built or the module's identity has
        // not been fetched yet; the report is made all the same.
        std::optional<std::string> terminalId;
        if (const auto config = c->peek(fiscalConfigServiceProvider());
            config && config->contragents())
            terminalId = config->contragents()->moduleGnkTerminalId;
        // Not awaited: it carries its own copies and never fails.
        sync->syncJobFiscalisedLater(job, result, std::move(terminalId));
    };
}

// One attempt to learn the module's identity. A refusal, an answer without data and an exception
// are all logged and swallowed, and the configuration then keeps the identity it had, if any.
QCoro::Task<void> fetchIdentity(std::shared_ptr<RahmatClient> client,
                                std::shared_ptr<FiscalConfigService> config) {
    try {
        RahmatResponse<RahmatContragentInfo> answer = co_await client->getContragents(false);
        if (answer.success && answer.data) {
            // Copied for the log line before the data is moved into the configuration.
            const std::string terminal = answer.data->moduleGnkTerminalId;
            config->setContragents(std::move(*answer.data));
            kFiscalProvidersLog.info("fiscal bootstrap OK — terminal=" + terminal);
        } else {
            kFiscalProvidersLog.warning("fiscal bootstrap: contragents javob bermadi — " +
                                        answer.message.value_or("") +
                                        ". Cashier keyinroq qayta urinadi.");
        }
    } catch (...) {
        const std::string error = currentExceptionText();
        kFiscalProvidersLog.warning("fiscal bootstrap xato (best-effort): " + error, error);
    }
}
}  // namespace

// The environment is read at each call, but the configuration service calls this once, when it is
// built, and keeps the result.
std::string rahmatBaseUrl() {
    return loopbackUrl("KELMOR_RAHMAT_PORT", kRahmatPort);
}

std::string fdsBaseUrl() {
    return loopbackUrl("KELMOR_FDS_PORT", kFdsPort);
}

const ServiceDef<FiscalConfigService>& fiscalConfigServiceProvider() {
    static const ServiceDef<FiscalConfigService> def(
        "fiscalConfigService",
        [](ServiceScope&) -> QCoro::Task<std::shared_ptr<FiscalConfigService>> {
            co_return std::make_shared<FiscalConfigService>(rahmatBaseUrl());
        });
    return def;
}

const ServiceDef<RahmatClient>& rahmatClientProvider() {
    static const ServiceDef<RahmatClient> def(
        "rahmatClient", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<RahmatClient>> {
            auto config = co_await scope.watch(fiscalConfigServiceProvider());
            // The address is taken from the configuration at this moment; a configuration that is
            // built again brings a new client with it.
            auto client = std::make_shared<RahmatClient>(config->fiscalUrl());
            kFiscalProvidersLog.info("RahmatClient boot @ " + client->baseUrl());
            co_return client;
        });
    return def;
}

const ServiceDef<ShiftManager>& shiftManagerProvider() {
    static const ServiceDef<ShiftManager> def(
        "shiftManager", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ShiftManager>> {
            auto client = co_await scope.watch(rahmatClientProvider());
            auto config = co_await scope.watch(fiscalConfigServiceProvider());
            // The preferences live as long as the container: read, not watched.
            auto preferences = co_await scope.read(prefsProvider());
            co_return std::make_shared<ShiftManager>(std::move(client), std::move(config),
                                                     std::move(preferences));
        });
    return def;
}

// Given functions instead of the services themselves, so each call gets the client and
// configuration that are current then. The actions therefore watch nothing and stay the same
// object while those two are replaced, which lets others connect to their signal once.
const ServiceDef<FiscalContragentsActions>& fiscalContragentsActionsProvider() {
    static const ServiceDef<FiscalContragentsActions> def(
        "fiscalContragentsActions",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalContragentsActions>> {
            // The container owns the actions, so it outlives every call made here.
            ServiceContainer* c = &scope.container();
            co_return std::make_shared<FiscalContragentsActions>(
                [c] { return c->get(rahmatClientProvider()); },
                [c] { return c->get(fiscalConfigServiceProvider()); });
        });
    return def;
}

const ServiceDef<FiscalModuleProbe>& fiscalReachabilityProvider() {
    static const ServiceDef<FiscalModuleProbe> def(
        "fiscalReachability",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalModuleProbe>> {
            // The probe gets the flag as a fixed value, so the flag is watched: a change builds a
            // new probe.
            const bool taxIntegration = *co_await scope.watch(taxIntegrationEnabledProvider());
            // Never rebuilt: read, not watched.
            const auto actions = co_await scope.read(fiscalContragentsActionsProvider());
            ServiceContainer* c = &scope.container();
            auto probe = std::make_shared<FiscalModuleProbe>(
                [c] { return c->get(rahmatClientProvider()); },
                [c] { return c->get(fiscalConfigServiceProvider()); }, taxIntegration);
            // The actions outlive the probes, so their signal must not own one: a strong pointer
            // in the slot would keep the probe alive through its own connection. Naming the probe
            // as the context object also makes Qt drop the connection when the probe is destroyed.
            const std::weak_ptr<FiscalModuleProbe> weak = probe;
            QObject::connect(actions.get(), &FiscalContragentsActions::refreshed, probe.get(),
                             [weak] {
                                 if (const auto p = weak.lock()) p->restart();
                             });
            scope.onDispose([probe] { probe->dispose(); });
            co_return probe;
        });
    return def;
}

namespace {

// The last known values of the two switches of fiscal sales, kept while their definitions
// are rebuilt: a reload must not lift a block for the moment it takes.
struct FiscalSwitches {
    bool taxIntegration = false;
    bool fiscalMandatory = true;  // while no configuration is loaded
};

}  // namespace

// Joins the stored block, the two switches and the module probe into one state object that is
// meant to outlast their rebuilds. It therefore listens to them instead of watching them: a
// watched switch would replace the whole state whenever it changed.
const ServiceDef<FiscalBlockState>& fiscalBlockStateProvider() {
    static const ServiceDef<FiscalBlockState> def(
        "fiscalBlockState",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalBlockState>> {
            auto preferences = co_await scope.watch(prefsProvider());
            auto bus = co_await scope.watch(eventBusProvider());
            ServiceContainer* c = &scope.container();

            // Shared by the two getters handed to the state and the listeners below, which write
            // to it. That way the state can ask synchronously and always finds a value, even while
            // a definition is being rebuilt.
            auto switches = std::make_shared<FiscalSwitches>();
            // Only values that are already built are taken, so the state does not wait for the
            // session or the configuration. What is missing keeps its default until a listener
            // reports it.
            if (const auto tax = c->peek(taxIntegrationEnabledProvider())) {
                switches->taxIntegration = *tax;
            }
            if (const auto config = c->peek(serverConfigProvider())) {
                switches->fiscalMandatory = config->fiscalMandatory;
            }
            auto state = std::make_shared<FiscalBlockState>(
                std::move(preferences), [switches] { return switches->taxIntegration; },
                [switches] { return switches->fiscalMandatory; },
                FiscalBlockState::announceOn(bus));
            // Restored before the listeners are added, so a block kept from an earlier run is in
            // place when the first switch or probe is reported.
            state->loadPersisted();

            // Listening keeps the switches and the probe built, and tells of every rebuild.
            const QPointer<FiscalBlockState> follower(state.get());
            std::vector<ServiceContainer::ListenerId> listeners;
            listeners.push_back(c->listen<bool>(
                taxIntegrationEnabledProvider(),
                [switches, follower](std::shared_ptr<bool> tax, std::exception_ptr) {
                    // A report without a value, as after a failed build, counts as the integration
                    // being off.
                    switches->taxIntegration = tax && *tax;
                    if (follower) follower->reconsider();
                }));
            listeners.push_back(c->listen<ServerConfig>(
                serverConfigProvider(),
                [switches, follower](std::shared_ptr<ServerConfig> config, std::exception_ptr) {
                    // Here a failed load leaves the last known value: if fiscalMandatory was true,
                    // it stays true until a configuration loads that says otherwise.
                    if (config) switches->fiscalMandatory = config->fiscalMandatory;
                    if (follower) follower->reconsider();
                }));
            // The pointer is passed on even when it is null, so the state also learns that there
            // is no probe to follow at present.
            listeners.push_back(c->listen<FiscalModuleProbe>(
                fiscalReachabilityProvider(),
                [follower](std::shared_ptr<FiscalModuleProbe> probe, std::exception_ptr) {
                    if (follower) follower->followProbe(probe);
                }));
            // A probe built before the listener was added is not announced to it, so it is picked
            // up here. If none is built yet, null is passed and the listener brings the probe
            // later.
            state->followProbe(c->peek(fiscalReachabilityProvider()));
            // The ids are copied into the callback. Leaving the listeners registered would keep
            // the switches and the probe built for a state that is gone.
            scope.onDispose([c, listeners] {
                for (const ServiceContainer::ListenerId id : listeners)
                    c->unlisten(id);
            });
            co_return state;
        });
    return def;
}

const ServiceDef<FdsSecretStore>& fdsSecretStoreProvider() {
    static const ServiceDef<FdsSecretStore> def(
        "fdsSecretStore", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FdsSecretStore>> {
            auto secure = co_await scope.watch(secureStorageProvider());
            co_return std::make_shared<FdsSecretStore>(std::move(secure));
        });
    return def;
}

const ServiceDef<FdsClient>& fdsClientProvider() {
    static const ServiceDef<FdsClient> def(
        "fdsClient", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FdsClient>> {
            // The value is not used; watching it makes the client be built again together with the
            // fiscal configuration.
            co_await scope.watch(fiscalConfigServiceProvider());
            auto secrets = co_await scope.watch(fdsSecretStoreProvider());
            const std::string url = fdsBaseUrl();
            kFiscalProvidersLog.info("FdsClient boot @ " + url);
            auto client = std::make_shared<FdsClient>(url);
            // Without it a restarted server would register without "X-POS-Auth", and the drive
            // bound to this POS could never be authenticated again.
            auto reading = secrets->readKeyForClient();
            std::optional<std::string> held = co_await std::move(reading);
            // The key is handed over before the client is given to anyone, so no request goes out
            // ahead of it. When none is stored, the client starts without a key.
            if (held) client->adoptSecretKey(std::move(*held));
            co_return client;
        });
    return def;
}

const ServiceDef<FiscalProviderLookup>& fiscalProviderForProvider() {
    static const ServiceDef<FiscalProviderLookup> def(
        "fiscalProviderFor",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalProviderLookup>> {
            auto config = co_await scope.watch(fiscalConfigServiceProvider());
            auto client = co_await scope.watch(rahmatClientProvider());
            auto fdsClient = co_await scope.watch(fdsClientProvider());
            co_await scope.watch(fdsSecretStoreProvider());
            // Taken before the configuration is moved into the other provider below, which leaves
            // the local pointer empty. It is weak, so this callback alone does not keep a replaced
            // configuration alive.
            const std::weak_ptr<FiscalConfigService> identity = config;
            // The terminal id is passed as a function because the identity is usually fetched
            // after this build; the provider asks for it when needed and sees the value known by
            // then.
            const std::shared_ptr<FiscalProvider> fds = std::make_shared<FdsProvider>(
                std::move(fdsClient), "dev",
                [identity]() -> std::string {
                    const auto known = identity.lock();
                    if (!known || !known->contragents()) return "";
                    return known->contragents()->moduleTerminalId;
                },
                nullptr);
            const std::shared_ptr<FiscalProvider> rahmat =
                std::make_shared<RahmatProvider>(std::move(client), std::move(config));
            auto lookup = std::make_shared<FiscalProviderLookup>();
            // The function owns both providers, so a copy of it, such as the one the outbox takes,
            // stays usable after this lookup has been replaced.
            lookup->providerFor = [rahmat, fds](const std::string& kind) {
                return fiscalProviderOfKind(kind, rahmat, fds);
            };
            co_return lookup;
        });
    return def;
}

// The kind is a service of its own so that the sweeper can look it up at each flush. It is built
// from the default, and again whenever the fiscal configuration is.
const ServiceDef<std::string>& activeFiscalProviderKindProvider() {
    static const ServiceDef<std::string> def(
        "activeFiscalProviderKind",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<std::string>> {
            co_await scope.watch(fiscalConfigServiceProvider());
            co_return std::make_shared<std::string>(defaultFiscalProviderKind());
        });
    return def;
}

// Watches nothing, so no rebuild of another service replaces it. That is what lets attempts in
// progress be handed from one outbox service to the next.
const ServiceDef<FiscalOutboxFlights>& fiscalOutboxFlightsProvider() {
    static const ServiceDef<FiscalOutboxFlights> def(
        "fiscalOutboxFlights",
        [](ServiceScope&) -> QCoro::Task<std::shared_ptr<FiscalOutboxFlights>> {
            co_return std::make_shared<FiscalOutboxFlights>();
        });
    return def;
}

const ServiceDef<FiscalOutboxService>& fiscalOutboxServiceProvider() {
    static const ServiceDef<FiscalOutboxService> def(
        "fiscalOutboxService",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalOutboxService>> {
            auto database = co_await scope.watch(databaseProvider());
            auto lookup = co_await scope.watch(fiscalProviderForProvider());
            // The container's one: a rebuilt service sees the attempts its predecessor awaits.
            auto flights = co_await scope.read(fiscalOutboxFlightsProvider());
            ServiceContainer* c = &scope.container();
            // The fault callback starts recordModuleFault and does not wait for it, which is
            // allowed because that coroutine handles its own errors. The retry interval is 30
            // seconds.
            auto service = std::make_shared<FiscalOutboxService>(
                std::move(database), lookup->providerFor,
                [c](const std::string& text) { recordModuleFault(c, text); }, std::move(flights),
                FiscalOutboxOptions{.retryInterval = std::chrono::seconds(30)});
            // Set before the timer can start two lines below, so a receipt registered by the very
            // first drain is already reported.
            service->setOnFiscalised(fiscalisedLaterReport(c));
            scope.onDispose([service] { service->dispose(); });
            startWithTaxIntegration(scope, service);
            co_return service;
        });
    return def;
}

const ServiceDef<FiscalFlushSweeper>& fiscalFlushSweeperProvider() {
    static const ServiceDef<FiscalFlushSweeper> def(
        "fiscalFlushSweeper",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalFlushSweeper>> {
            auto lookup = co_await scope.watch(fiscalProviderForProvider());
            // The value is dropped: the read makes sure the kind has been built, so the lookup by
            // peek in the sweeper's function normally finds it.
            co_await scope.read(activeFiscalProviderKindProvider());
            ServiceContainer* c = &scope.container();
            // The provider is chosen anew at each call, so a changed kind takes effect without a
            // new sweeper. If the kind is being rebuilt at that moment, the default kind is used.
            auto sweeper = std::make_shared<FiscalFlushSweeper>([c, lookup] {
                const std::shared_ptr<std::string> kind =
                    c->peek(activeFiscalProviderKindProvider());
                return lookup->providerFor(kind ? *kind : defaultFiscalProviderKind());
            });
            scope.onDispose([sweeper] { sweeper->dispose(); });
            startWithTaxIntegration(scope, sweeper);
            co_return sweeper;
        });
    return def;
}

const ServiceDef<FiscalReceiptSyncService>& fiscalReceiptSyncServiceProvider() {
    static const ServiceDef<FiscalReceiptSyncService> def(
        "fiscalReceiptSyncService",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalReceiptSyncService>> {
            auto cloud = co_await scope.watch(cloudClientProvider());
            // Tied to the cloud client by the watch, so a new client gives a new sync service. Its
            // users look it up by peek and so move to the new one without being rebuilt.
            co_return std::make_shared<FiscalReceiptSyncService>(std::move(cloud));
        });
    return def;
}

const ServiceDef<SaleReceiptService>& saleReceiptServiceProvider() {
    static const ServiceDef<SaleReceiptService> def(
        "saleReceiptService",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<SaleReceiptService>> {
            auto outbox = co_await scope.watch(fiscalOutboxServiceProvider());
            auto config = co_await scope.watch(fiscalConfigServiceProvider());
            auto shifts = co_await scope.watch(shiftManagerProvider());
            ServiceContainer* c = &scope.container();
            // Kept built for the reports; a sale never waits for it.
            const ServiceContainer::ListenerId id = c->listen<FiscalReceiptSyncService>(
                fiscalReceiptSyncServiceProvider(),
                [](std::shared_ptr<FiscalReceiptSyncService>, std::exception_ptr) {});
            scope.onDispose([c, id] { c->unlisten(id); });
            // The last argument looks up the sync service when a report is due and may give null,
            // for instance while it is being built again.
            co_return std::make_shared<SaleReceiptService>(
                std::move(outbox), std::move(config), std::move(shifts),
                [c] { return c->peek(fiscalReceiptSyncServiceProvider()); });
        });
    return def;
}

const ServiceDef<FiscalOutboxStatsSource>& fiscalOutboxStatsProvider() {
    static const ServiceDef<FiscalOutboxStatsSource> def(
        "fiscalOutboxStats",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalOutboxStatsSource>> {
            // Fixed in the source when it is built, as in the probe, so a change of the flag gives
            // a new source.
            const bool taxIntegration = *co_await scope.watch(taxIntegrationEnabledProvider());
            auto database = co_await scope.watch(databaseProvider());
            auto source =
                std::make_shared<FiscalOutboxStatsSource>(std::move(database), taxIntegration);
            scope.onDispose([source] { source->dispose(); });
            co_return source;
        });
    return def;
}

const ServiceDef<FiscalOutboxActions>& fiscalOutboxActionsProvider() {
    static const ServiceDef<FiscalOutboxActions> def(
        "fiscalOutboxActions",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalOutboxActions>> {
            // The container owns the actions, so it outlives every call made here.
            ServiceContainer* c = &scope.container();
            // The database is fetched at each action, so the actions need no rebuild when it
            // changes. The second function refreshes the counts only if they are built; otherwise
            // there is nothing on show to bring up to date.
            co_return std::make_shared<FiscalOutboxActions>(
                [c] { return c->get(databaseProvider()); },
                [c] {
                    if (const auto stats = c->peek(fiscalOutboxStatsProvider())) stats->refresh();
                });
        });
    return def;
}

// There are two levels of absence: a null pointer means the service could not be built, while an
// optional without a value means the read gave no serial.
const ServiceDef<std::optional<std::string>>& localVkSerialProvider() {
    static const ServiceDef<std::optional<std::string>> def(
        "localVkSerial",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<std::optional<std::string>>> {
            auto secure = co_await scope.watch(secureStorageProvider());
            std::optional<std::string> serial = co_await readVkSerial(*secure);
            co_return std::make_shared<std::optional<std::string>>(std::move(serial));
        });
    return def;
}

const ServiceDef<FiscalBootstrapRun>& fiscalBootstrapProvider() {
    static const ServiceDef<FiscalBootstrapRun> def(
        "fiscalBootstrap",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalBootstrapRun>> {
            auto client = co_await scope.watch(rahmatClientProvider());
            auto config = co_await scope.watch(fiscalConfigServiceProvider());
            // Stays off when the watch below throws, so a server without a profile still completes
            // this service and simply skips the fetch.
            bool taxIntegration = false;
            try {
                // Watched: a sign-in that turns the integration on reads the module's identity.
                taxIntegration = *co_await scope.watch(taxIntegrationEnabledProvider());
            } catch (...) {
                // No profile to read it from: off.
            }
            // Awaited, so whoever waits for this service knows that the attempt is over, though
            // not that it succeeded: fetchIdentity swallows its failures.
            if (taxIntegration) co_await fetchIdentity(std::move(client), std::move(config));
            co_return std::make_shared<FiscalBootstrapRun>();
        });
    return def;
}

namespace {

// Turns a failed build into a logged null pointer, so one broken fiscal service does not stop the
// caller from gathering the rest. Callers have to test the result before using it.
template <class T>
QCoro::Task<std::shared_ptr<T>> watchedOrNone(ServiceScope& scope, const ServiceDef<T>& def) {
    try {
        co_return co_await scope.watch(def);
    } catch (...) {
        kFiscalProvidersLog.warning(
            "fiscal service " + def.name() +
            " could not be built; no fiscal routes: " + currentExceptionText());
    }
    co_return std::shared_ptr<T>{};
}

}  // namespace

QCoro::Task<FiscalRouteSources> fiscalRouteSources(ServiceScope& scope) {
    FiscalRouteSources sources;
    ServiceContainer* c = &scope.container();
    // Passed as a function and asked per request, so the routes follow the flag without being
    // built again.
    sources.taxIntegrationEnabled = [c] { return taxIntegrationOnceKnown(c); };
    sources.blockState = co_await watchedOrNone(scope, fiscalBlockStateProvider());
    sources.config = co_await watchedOrNone(scope, fiscalConfigServiceProvider());
    sources.rahmatClient = co_await watchedOrNone(scope, rahmatClientProvider());
    sources.shifts = co_await watchedOrNone(scope, shiftManagerProvider());
    sources.sales = co_await watchedOrNone(scope, saleReceiptServiceProvider());
    const std::shared_ptr<FiscalOutboxService> outbox =
        co_await watchedOrNone(scope, fiscalOutboxServiceProvider());
    // The result is dropped: the sweeper serves no route, but it has to be built here for its
    // timer to run.
    co_await watchedOrNone(scope, fiscalFlushSweeperProvider());
    // The actions fetch only the database when used and would build without an outbox service.
    // This check keeps them from being offered when nothing would drain the queue.
    if (outbox) {
        try {
            sources.outbox = co_await scope.read(fiscalOutboxActionsProvider());
        } catch (...) {
            kFiscalProvidersLog.warning(
                "fiscal outbox actions could not be built; no fiscal routes: " +
                currentExceptionText());
        }
    }
    // The pointer tells whether the read worked; the optional copied from it may still be without
    // a serial.
    if (const auto serial = co_await watchedOrNone(scope, localVkSerialProvider())) {
        sources.localVkSerial = *serial;
    }
    // Optional: without them only the two FDS routes answer that FDS is not set up.
    try {
        sources.fdsClient = co_await scope.watch(fdsClientProvider());
        sources.fdsSecrets = co_await scope.watch(fdsSecretStoreProvider());
    } catch (...) {
        // Both are dropped together: the client may have been built before the secret store
        // failed, and the routes should find either the pair or neither.
        sources.fdsClient.reset();
        sources.fdsSecrets.reset();
        kFiscalProvidersLog.warning("FDS client could not be built; the FDS routes answer 503: " +
                                    currentExceptionText());
    }
    co_return sources;
}

// Uses peek throughout, so stopping never builds a service that was not in use. The sweeper goes
// first, then the outbox. Both also have dispose() registered with their scope, so it may run a
// second time on the same object.
QCoro::Task<void> stopFiscal(ServiceContainer& container, std::chrono::milliseconds wait) {
    if (const auto sweeper = container.peek(fiscalFlushSweeperProvider())) sweeper->dispose();
    const std::shared_ptr<FiscalOutboxService> outbox =
        container.peek(fiscalOutboxServiceProvider());
    if (!outbox) co_return;
    outbox->dispose();
    // The outbox is disposed before this wait, so the wait concerns what is already under way.
    // With a wait of 5000 ms, a receipt that settles in 2000 ms gives true and the first message;
    // one still open after 5000 ms gives false and the warning.
    if (co_await outbox->settle(wait)) {
        kFiscalProvidersLog.info(
            "stop fiscal: drain and OFD flush stopped, no receipt left with the module");
    } else {
        // Its job keeps the mark set before the module was asked: the next start holds it in
        // doubt instead of sending it again.
        kFiscalProvidersLog.warning("stop fiscal: a receipt is still with the module after " +
                                    std::to_string(wait.count()) + " ms; it is not waited for");
    }
}

}  // namespace kelmor
