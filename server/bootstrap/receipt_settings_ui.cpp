// The composition root's part for the receipt settings entry of the window: the template editor
// over the template store, the tax flag, the logos and the configuration, and the printer
// stress test over the print dispatcher and the event bus.
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/ws/ws_message.h"
#include "platform/file_picker.h"
#include "printing/src/dispatch/print_dispatcher.h"
#include "printing/src/groups/printer_group_store.h"
#include "printing/src/logo/footer_logo_notifier.h"
#include "printing/src/logo/receipt_logo_notifier.h"
#include "printing/src/template/receipt_template_notifier.h"
#include "printing/src/template/receipt_template_store.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/host_plugin_providers.h"
#include "server/bootstrap/print_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/ui/receipt_template_screen.h"

#include <nlohmann/json.hpp>

#include <QPointer>

namespace kelmor {

namespace {

const Logger kReceiptSettingsUiLog{"receipt_settings_ui"};

// Gathers what the editor needs before it opens. Only the template store and the loading of the
// template are essential, and their failures reach the caller; a failed tax flag or header logo is
// logged and the editor opens without it.
QCoro::Task<std::shared_ptr<ReceiptTemplateNotifier>>
prepareReceiptEditor(ServiceContainer* owner) {
    std::shared_ptr<PersistentReceiptTemplateStore> store =
        co_await owner->get(receiptTemplateStoreProvider());
    // Stays false if the read below throws, which is the value that hides the fiscal sections.
    bool tax = false;
    try {
        tax = *co_await owner->get(taxIntegrationEnabledProvider());
    } catch (...) {
        kReceiptSettingsUiLog.warning("tax integration flag not known; fiscal sections hidden",
                                      currentExceptionText());
    }
    // The preview draws the header logo from the first paint on.
    try {
        // Fetched only to have it built. The preview's own functions just peek at the logo, so
        // without this they could find nothing to draw or to follow.
        [[maybe_unused]] std::shared_ptr<ReceiptLogoNotifier> headerLogo =
            co_await owner->get(receiptLogoProvider());
    } catch (...) {
        kReceiptSettingsUiLog.warning("header logo not available", currentExceptionText());
    }
    auto notifier = std::make_shared<ReceiptTemplateNotifier>(std::move(store));
    // Awaited before the notifier is handed over, so the screen starts with the receipt template
    // already loaded for this tax flag.
    QCoro::Task<void> loading = notifier->loadFor(PrintJobType::receipt, tax);
    co_await std::move(loading);
    co_return notifier;
}

QCoro::Task<std::shared_ptr<FooterLogoNotifier>> footerLogoOf(ServiceContainer* owner) {
    co_return co_await owner->get(footerLogoProvider());
}

// The local pointer keeps the controller alive until the update is finished; a failure of either
// step reaches the caller.
QCoro::Task<void> updatePreReceipt(ServiceContainer* owner, bool on) {
    std::shared_ptr<ServerConfigController> controller =
        co_await owner->get(serverConfigControllerProvider());
    QCoro::Task<void> updating = controller->updatePreReceiptEnabled(on);
    co_await std::move(updating);
}

// The phone comes by value because the coroutine may suspend before it passes the text on.
QCoro::Task<void> updatePhone(ServiceContainer* owner, std::string phone) {
    std::shared_ptr<ServerConfigController> controller =
        co_await owner->get(serverConfigControllerProvider());
    QCoro::Task<void> updating = controller->updateShopPhone(std::move(phone));
    co_await std::move(updating);
}

// Gives back the picker's answer unchanged; an empty optional means there is no path to use.
QCoro::Task<std::optional<std::string>> pickFooterPicture(ServiceContainer* owner) {
    std::shared_ptr<FilePicker> picker = co_await owner->get(filePickerProvider());
    FilePickRequest request{.title = "Chek footer rasmi",
                            .patterns = {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif", "*.webp"}};
    QCoro::Task<std::optional<std::string>> picking = picker->pickFile(std::move(request));
    co_return co_await std::move(picking);
}

// Calls `changed` after every build of the configuration while `context` lives.
void watchConfiguration(ServiceContainer* owner, QObject* context, std::function<void()> changed) {
    // Turns null when the context is destroyed, so a late notification does not call into a widget
    // that is gone.
    QPointer<QObject> alive(context);
    // The callback ignores its arguments and so runs after failed builds too; those who are told
    // look up the current configuration themselves.
    const ServiceContainer::ListenerId id = owner->listen<ServerConfig>(
        serverConfigProvider(),
        [alive, changed](std::shared_ptr<ServerConfig>, std::exception_ptr) {
            if (alive) changed();
        });
    // Removes the listener together with the context, unless the container is already disposed.
    // The check itself goes through the plain pointer, so the container object must outlive the
    // context.
    QObject::connect(context, &QObject::destroyed, [owner, id] {
        if (!owner->isDisposed()) owner->unlisten(id);
    });
}

// Builds the dispatcher if it does not exist yet. The printer list is a snapshot taken here, while
// the port's functions ask the running service at each call.
QCoro::Task<ui::PrintStressTestPort> buildStressPort(ServiceContainer* owner) {
    std::shared_ptr<PrintDispatcherService> service =
        co_await owner->get(printDispatcherProvider());
    std::shared_ptr<EventBus> bus = co_await owner->get(eventBusProvider());
    std::shared_ptr<db::AppDatabase> database = co_await owner->get(databaseProvider());
    // Lives in the coroutine's frame, so it is still there when the awaited read resumes;
    // afterwards only the list is needed.
    DatabasePrinterGroupStore groups(std::move(database));
    QCoro::Task<std::vector<PrinterGroup>> reading = groups.all();
    const std::vector<PrinterGroup> list = co_await std::move(reading);

    ui::PrintStressTestPort port;
    // Derived by the same function that feeds the dispatcher, so the ids offered here are ids it
    // knows. A printer "Bar" is labelled "Bar · " followed by the name of its role.
    for (const PrinterConfig& printer : PrinterGroupStore::derivePrinters(list))
        port.printers.push_back(
            {printer.id, printer.name + " · " + std::string(enumName(printer.role))});
    // The port may outlive the service, and must not keep it alive after its disposal. Once it is
    // gone, dispatch does nothing, the count is 0 and the question about real jobs gets no answer.
    std::weak_ptr<PrintDispatcherService> weak = service;
    // Stress tickets give way: a real job for the same printer waits at most for the ticket in
    // hand, never for the rest of the run.
    port.dispatch = [weak](PrintJob job) {
        if (auto live = weak.lock())
            live->dispatcher().dispatch(std::move(job), PrintPriority::background);
    };
    port.subscribeStatuses = [bus](std::function<void(const OrderedJson&)> onStatus) {
        // The subscription hangs on this object, which has no parent. It lasts until the returned
        // function deletes it, so the subscriber has to call that function.
        QPointer<QObject> context = new QObject;
        bus->listen(context.data(), [onStatus](const WsMessage& message) {
            // The bus carries other messages as well; only print statuses that have a payload are
            // passed on.
            if (message.type != "print.status" || !message.payload) return;
            onStatus(*message.payload);
        });
        // A second call does no harm: the pointer is null after the first, and deleting null does
        // nothing.
        return std::function<void()>([context] { delete context.data(); });
    };
    // Adds up the queues of all printers, so depths of 3 and 4 give 7. Every job the service
    // counts is included, not just stress tickets.
    port.queuedCount = [weak]() -> std::int64_t {
        std::int64_t total = 0;
        if (auto live = weak.lock())
            for (const auto& [id, depth] : live->queueDepths())
                total += depth;
        return total;
    };
    port.realJobsAhead = [weak](const std::optional<std::string>& printerId)
        -> std::optional<std::pair<std::string, std::int64_t>> {
        auto live = weak.lock();
        if (!live) return std::nullopt;
        // The probe is never dispatched. It only asks the routing which printer would take such a
        // job, so the answer follows the dispatcher's own rules. Without a printer id, the routing
        // has just the type to go by.
        PrintJob probe;
        probe.type = PrintJobType::report;
        probe.targetPrinterId = printerId;
        const std::optional<PrinterConfig> printer = live->dispatcher().route(probe);
        if (!printer) return std::nullopt;
        // For a printer "Bar" with two normal jobs the answer is "Bar" and 2; background jobs,
        // such as the stress tickets, are not what is asked for here.
        return std::pair{printer->name, live->dispatcher().normalJobsAt(*printer)};
    };
    co_return port;
}

}  // namespace

// Each call of the returned source builds a new port, and with it a fresh printer list.
ui::PrintStressTestPortSource printStressTestPortSource(ServiceContainer& container) {
    ServiceContainer* owner = &container;
    return [owner] { return buildStressPort(owner); };
}

// Fills the section with functions and builds no service yet. All of them share a plain pointer to
// the container, which must therefore outlive the window.
void addReceiptSettingsSection(ServiceContainer& container, ui::MonitorSources& sources) {
    ServiceContainer* owner = &container;
    ui::ReceiptEditorSources editor;
    editor.prepare = [owner] { return prepareReceiptEditor(owner); };
    editor.footerLogo = [owner] { return footerLogoOf(owner); };
    editor.preview.shopPayload = [owner] { return currentShopReceiptIdentity(*owner).toPayload(); };
    // Returns a copy of the bits, or nothing while the notifier is not built or has no picture.
    editor.preview.headerLogo = [owner]() -> std::optional<LogoRaster> {
        const auto logo = owner->peek(receiptLogoProvider());
        return logo ? logo->state().bits : std::nullopt;
    };
    editor.preview.watch = [owner](QObject* context, std::function<void()> changed) {
        // Connected only if the notifier exists at this moment; a later build is not noticed. The
        // prepare step therefore has to come first, as it builds the logo.
        if (const auto logo = owner->peek(receiptLogoProvider()))
            QObject::connect(logo.get(), &ReceiptLogoNotifier::changed, context, changed);
        // Shop name, branch and phone depend on the configuration, so the preview is told of its
        // builds too.
        watchConfiguration(owner, context, changed);
    };
    // Null until a configuration is built, so callers must check.
    editor.settings.config = [owner]() -> std::shared_ptr<const ServerConfig> {
        return owner->peek(serverConfigProvider());
    };
    editor.settings.watchConfig = [owner](QObject* context, std::function<void()> changed) {
        watchConfiguration(owner, context, std::move(changed));
    };
    editor.settings.updatePreReceiptEnabled = [owner](bool on) {
        return updatePreReceipt(owner, on);
    };
    editor.settings.updateShopPhone = [owner](std::string phone) {
        return updatePhone(owner, std::move(phone));
    };
    editor.settings.pickImageFile = [owner] { return pickFooterPicture(owner); };
    ui::PrintStressTestPortSource stress = printStressTestPortSource(container);
    editor.openStressTest = [stress](QWidget* parent) { ui::openPrintStressTest(parent, stress); };
    // Runs when the entry's widget is wanted. The closure holds its own copy of the sources, so it
    // stays usable after this function returns, and each call makes a new host for the caller to
    // own.
    sources.sections[ui::RailEntry::ReceiptSettings] = [editor]() -> QWidget* {
        return new ui::ReceiptTemplateHost(editor);
    };
}

}  // namespace kelmor
