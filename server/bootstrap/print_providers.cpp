/*
 * Builds the printing side of the container, from stored templates and logos up to the running
 * dispatcher service. The dispatcher's definition draws the others in: it joins dispatcher and
 * service in both directions, starts the service, and only then follows the printer groups. What
 * may change while it runs (shop data, logos, the bill switch) is reached through callbacks that
 * look up the current value, so no rebuild is needed for it. Start-up and stop work that nobody
 * awaits runs in small coroutines of its own.
 */
#include "server/bootstrap/print_providers.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "platform/app_version.h"
#include "printing/src/dispatch/print_dispatcher.h"
#include "printing/src/logo/footer_logo_notifier.h"
#include "printing/src/logo/receipt_logo_notifier.h"
#include "printing/src/template/receipt_template_store.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/core/services/stored_kitchen_tickets.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {
const Logger kPrintProvidersLog{"print_providers"};

// Takes the pointer by value, so the coroutine keeps the notifier alive until its start-up ends,
// even if the container drops it sooner.
QCoro::Task<void> bootstrapLogo(std::shared_ptr<ReceiptLogoNotifier> logo) {
    co_await logo->bootstrap();
}

QCoro::Task<void> initFooterLogo(std::shared_ptr<FooterLogoNotifier> logo) {
    co_await logo->init();
}

// Disposal cannot wait: the stop runs on by itself, holding the service until it is done.
QCoro::Task<void> stopService(std::shared_ptr<PrintDispatcherService> service) {
    // Nobody awaits this task, so an exception would reach no caller; it is logged here instead.
    try {
        co_await service->stop();
    } catch (...) {
        kPrintProvidersLog.warning("stopping the print dispatcher failed", currentExceptionText());
    }
}

// Runs by itself, holding the service until it is done; only the first call does anything.
QCoro::Task<void> resumeStoredTickets(std::shared_ptr<PrintDispatcherService> service) {
    co_await service->resumeStoredTickets();
}

// An absent text becomes JSON null, so the identity builder gets a value for each argument in
// either case.
OrderedJson textOrNull(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

const ServiceDef<PersistentReceiptTemplateStore>& receiptTemplateStoreProvider() {
    static const ServiceDef<PersistentReceiptTemplateStore> def(
        "receiptTemplateStore",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<PersistentReceiptTemplateStore>> {
            auto preferences = co_await scope.watch(prefsProvider());
            co_return std::make_shared<PersistentReceiptTemplateStore>(std::move(preferences));
        });
    return def;
}

const ServiceDef<ReceiptLogoNotifier>& receiptLogoProvider() {
    static const ServiceDef<ReceiptLogoNotifier> def(
        "receiptLogo",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ReceiptLogoNotifier>> {
            auto preferences = co_await scope.watch(prefsProvider());
            std::shared_ptr<ProfileCache> cache = co_await scope.watch(profileCacheProvider());
            // Wraps the cache's plain read as the task the notifier takes. The captured pointer
            // keeps the cache alive as long as the notifier holds this function.
            auto readSettings = [cache]() -> QCoro::Task<std::optional<OrderedJson>> {
                co_return cache->readSettings();
            };
            auto logo = std::make_shared<ReceiptLogoNotifier>(std::move(preferences),
                                                              std::move(readSettings));
            // Not awaited: a QCoro task starts at once and runs on after its handle is dropped.
            // The build therefore does not wait for the logo, and early readers may find no bits
            // yet.
            bootstrapLogo(logo);
            co_return logo;
        });
    return def;
}

const ServiceDef<FooterLogoNotifier>& footerLogoProvider() {
    static const ServiceDef<FooterLogoNotifier> def(
        "footerLogo", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FooterLogoNotifier>> {
            auto preferences = co_await scope.watch(prefsProvider());
            auto logo = std::make_shared<FooterLogoNotifier>(std::move(preferences));
            initFooterLogo(logo);
            co_return logo;
        });
    return def;
}

// Uses only services that are already built, so it can be called from plain callbacks and never
// suspends. Whatever is missing goes to the builder as null instead of failing the receipt.
ShopReceiptIdentity currentShopReceiptIdentity(ServiceContainer& container) {
    std::optional<ProfileDto> profile;
    if (auto auth = container.peek(authServiceProvider())) profile = auth->profile();
    const auto config = container.peek(serverConfigProvider());
    std::optional<std::string> branchId = config ? config->branchId : std::nullopt;
    // The configured branch wins and the profile's is only the fallback: with "b2" configured and
    // "b1" in the profile the result is "b2"; with none configured it is "b1".
    if (!branchId && profile) branchId = profile->branchId;
    OrderedJson branches = nullptr;
    if (auto cache = container.peek(profileCacheProvider())) branches = cache->readBranches();
    // The result is a pointer, null when no branch matches; the list is kept in a local variable
    // so that it outlives the pointer's use below.
    const OrderedJson* branch = findActiveBranch(branches, branchId);
    return buildShopReceiptIdentity(branch ? *branch : OrderedJson(nullptr),
                                    textOrNull(profile ? profile->organizationName : std::nullopt),
                                    textOrNull(config ? config->shopPhone : std::nullopt));
}

const ServiceDef<PrintDispatcherService>& printDispatcherProvider() {
    static const ServiceDef<PrintDispatcherService> def(
        "printDispatcher",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<PrintDispatcherService>> {
            auto bus = co_await scope.watch(eventBusProvider());
            auto database = co_await scope.watch(databaseProvider());
            auto groups = std::make_shared<DatabasePrinterGroupStore>(database);
            std::shared_ptr<PersistentReceiptTemplateStore> templates =
                co_await scope.watch(receiptTemplateStoreProvider());
            std::shared_ptr<ReceiptLogoNotifier> headerLogo =
                co_await scope.watch(receiptLogoProvider());
            std::shared_ptr<FooterLogoNotifier> footerLogo =
                co_await scope.watch(footerLogoProvider());
            // Read, not watched, so this dependency does not cause a rebuild of the dispatcher.
            std::shared_ptr<AppVersion> appVersion = co_await scope.read(appVersionProvider());

            // The service forwards every result; it is made right after the dispatcher.
            auto target = std::make_shared<std::weak_ptr<PrintDispatcherService>>();
            // Dispatcher and service need each other, so the callback gets a cell that is filled
            // once the service exists. The cell holds a weak pointer; a strong one would close an
            // ownership circle and neither would be freed. The second callback asks the store at
            // each call, so it needs no rebuild for a changed template.
            auto dispatcher = std::make_shared<PrintDispatcher>(
                [target](const PrintJobResult& result) {
                    if (auto service = target->lock()) service->onResult(result);
                },
                [templates](PrintJobType type) { return templates->load(type); });

            ServiceContainer* container = &scope.container();
            // Composed anew at each call, so a changed profile, branch, phone or logo shows in the
            // next header. The logo and version keys are added only when there is a value;
            // otherwise they are absent, not null.
            auto header = [container, headerLogo, footerLogo, appVersion]() {
                OrderedJson out = currentShopReceiptIdentity(*container).toPayload();
                if (headerLogo->state().bits) out["logoBits"] = headerLogo->state().bits->toJson();
                if (footerLogo->state().bits)
                    out["footerLogoBits"] = footerLogo->state().bits->toJson();
                if (appVersion) {
                    if (std::string version = appVersion->version(); !version.empty())
                        out["appVersion"] = std::move(version);
                }
                return out;
            };
            // Not rebuilt with the configuration (queued jobs would fail on every settings
            // change): the bill switch is read from the newest configuration, which is kept
            // built from here on. None loaded: bills print.
            auto config = std::make_shared<std::shared_ptr<const ServerConfig>>();
            // A configuration that fails to load must not keep the printers from being built; the
            // cell then stays empty until the listener below fills it.
            try {
                *config = co_await scope.read(serverConfigProvider());
            } catch (...) {
                kPrintProvidersLog.warning("no configuration for the bill switch yet",
                                           currentExceptionText());
            }
            const auto configWatch = container->listen<ServerConfig>(
                serverConfigProvider(),
                [config](std::shared_ptr<ServerConfig> current, std::exception_ptr) {
                    // A notification without a configuration, as after a failed build, leaves the
                    // last good one in force.
                    if (current) *config = std::move(current);
                });
            // Captures the cell, not its content: if a reload turns the switch off, the next call
            // returns false without a rebuild.
            auto preReceiptEnabled = [config]() {
                return *config ? (*config)->preReceiptEnabled : true;
            };
            auto service = std::make_shared<PrintDispatcherService>(
                bus, dispatcher, std::move(header), std::move(preReceiptEnabled));
            *target = service;
            // Set before the start and before the groups are watched, because the first group list
            // already asks for these tickets.
            service->setStoredTickets(std::make_shared<StoredKitchenTickets>(std::move(database)));
            // Comes after the cell is filled, so that the results of the first jobs find the
            // service.
            service->start();

            // The groups are the only source of printers; each list replaces the last. The
            // kitchen tickets a killed run left queued go out once the first list is set.
            auto groupWatch = std::make_shared<QObject>();
            // Weak pointers, so that the group watch does not keep a disposed dispatcher or
            // service alive.
            std::weak_ptr<PrintDispatcher> weakDispatcher = dispatcher;
            std::weak_ptr<PrintDispatcherService> weakService = service;
            groups->watch(groupWatch.get(),
                          [weakDispatcher, weakService](std::vector<PrinterGroup> list) {
                              // Printers first, tickets second: a ticket resumed before the list
                              // is set would find no printer to go to.
                              if (auto d = weakDispatcher.lock())
                                  d->setPrinters(PrinterGroupStore::derivePrinters(list));
                              if (auto printing = weakService.lock())
                                  resumeStoredTickets(std::move(printing));
                          });
            // The sources are cut off before the stop: first the configuration listener, then the
            // object that carries the group watch, so that no new list arrives while the service
            // stops. The closure also holds the group store, which keeps it alive as long as the
            // watch.
            scope.onDispose([service, groupWatch, groups, container, configWatch]() mutable {
                container->unlisten(configWatch);
                groupWatch.reset();
                stopService(service);
            });
            co_return service;
        });
    return def;
}

}  // namespace kelmor
