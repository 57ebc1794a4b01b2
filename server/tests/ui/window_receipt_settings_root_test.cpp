// The receipt settings entry as the composition root registers it: the editor over the real
// template store, logos and configuration, and a saved edit reaching the paper of the next
// receipt printed through the print dispatcher.
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/file_picker.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "printing/src/dispatch/print_dispatcher.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/host_plugin_providers.h"
#include "server/bootstrap/print_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/ui/receipt_template_screen.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_dir.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

namespace kelmor::ui {
namespace {

using test::runTask;
using test::spinUntil;

// Wires one service container over a temporary database, in-memory stores and a fake TCP printer.
// A receipt requested on the event bus ends as bytes in `till`, while its outcome comes back over
// the same bus into `statuses`. Members are initialised in declaration order, so `dir` has to stay
// above `database`, whose path it supplies.
struct ReceiptRootShell {
    test::TempDir dir;
    test::FakeTcpPrinter till;
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>(
        std::map<std::string, PreferenceValue>{{config_keys::kShopPhone, "+998 71 200 00 00"}});
    std::shared_ptr<db::AppDatabase> database;
    ServiceContainer container;
    std::shared_ptr<EventBus> bus;
    // Keyed by job id and holding the latest status payload for each, so a later message for the
    // same job replaces the earlier one.
    std::map<std::string, OrderedJson> statuses;
    QObject listener;

    ReceiptRootShell()
        : database(std::make_shared<db::AppDatabase>(
              [file = dir.file("kelmor_pos.db")] { return file; }, db::appSchemaHooks())) {
        // The stores, database and flags are provided before the first `container.get` below, so
        // that services resolved from the container find these and not others.
        usePlatformStores(container, prefs, std::make_shared<InMemorySecureStorage>());
        container.provide<db::AppDatabase>(databaseProvider(), database);
        container.provide<bool>(taxIntegrationEnabledProvider(), std::make_shared<bool>(false));
        useFilePicker(container, std::make_shared<FixedFilePicker>());
        // A single receipt printer pointed at the fake printer's own port, which is already known
        // because `till` is constructed before this body runs.
        PrinterGroup tillGroup{.id = "till", .name = "Kassa", .kind = PrinterGroupKind::receipt};
        tillGroup.printers.push_back(PrinterConfig{
            .id = "T1",
            .name = "Kassa printeri",
            .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = till.port()}}});
        runTask(DatabasePrinterGroupStore(database).save(tillGroup));
        bus = runTask(container.get(eventBusProvider()));
        // The lambda writes into this object through `this`. Status messages without a payload are
        // skipped, since there is no job id to file them under.
        bus->listen(&listener, [this](const WsMessage& m) {
            if (m.type == "print.status" && m.payload)
                statuses[(*m.payload)["jobId"].get<std::string>()] = *m.payload;
        });
    }
    ~ReceiptRootShell() {
        // `peek` may yield nothing, as in a test that never prints, so it is checked. The
        // dispatcher is stopped before the database is closed, so it is not left running over a
        // closed one.
        if (auto service = container.peek(printDispatcherProvider())) runTask(service->stop());
        if (!database->isClosed()) runTask(database->close());
    }
    // Prints a sale through the terminals' road and returns the paper.
    QByteArray printReceipt(const std::string& id) {
        auto service = runTask(container.get(printDispatcherProvider()));
        // The dispatcher learns its printers asynchronously. Emitting the request before the saved
        // one has appeared would leave the job without a printer to go to.
        EXPECT_TRUE(spinUntil([&] { return service->dispatcher().printers().size() == 1; }));
        // Remembers how many papers exist already. With one received earlier, the wait below needs
        // a second, otherwise the old receipt would be returned as the new one.
        const std::size_t before = till.received().size();
        OrderedJson payload = {{"orderNo", "1024"},
                               {"orderNote", "Shamlar bilan"},
                               {"items",
                                {{{"productName", "Osh"},
                                  {"quantity", 1},
                                  {"unitPrice", 35000},
                                  {"totalPrice", 35000}}}},
                               {"total", 35000}};
        // The `id` given here comes back as `jobId` in the status. Use a fresh one for each call,
        // because a repeated id would find the old entry and end the next wait at once.
        bus->emitMessage(WsMessage{
            .type = "print.requested",
            .payload = OrderedJson{{"id", id}, {"type", "receipt"}, {"payload", payload}}});
        // Any status ends this wait, a failed one included; the check after it tells them apart
        // and dumps the payload.
        EXPECT_TRUE(spinUntil([&] { return statuses.contains(id); }));
        EXPECT_EQ(statuses[id]["status"], "completed") << statuses[id].dump();
        EXPECT_TRUE(spinUntil([&] { return till.received().size() > before; }));
        // The EXPECT checks above do not stop the function, so an empty list is still possible
        // here and `back()` must not be called on it.
        return till.received().empty() ? QByteArray() : till.received().back();
    }
};

TEST(WindowReceiptSettings, TheRailBuilderOpensTheEditorAndASavedEditReachesThePaper) {
    ReceiptRootShell shell;
    // Searched for as one unbroken run of 48 characters, so a shorter row of equals signs does not
    // count as this divider.
    const QByteArray solidLine(48, '=');
    // The baseline paper proves that the note prints and the divider is absent before the edit, so
    // both later differences come from the saved template.
    const QByteArray before = shell.printReceipt("R-before");
    EXPECT_TRUE(before.contains("Shamlar bilan"));
    EXPECT_FALSE(before.contains(solidLine));

    MonitorSources sources = runTask(monitorSources(shell.container));
    ASSERT_TRUE(sources.sections.contains(RailEntry::ReceiptSettings));
    // The builder returns a bare pointer that the test owns. Declared after `shell`, the view is
    // destroyed before the container and database it works over.
    std::unique_ptr<QWidget> view(sources.sections.at(RailEntry::ReceiptSettings)());
    auto* host = qobject_cast<ReceiptTemplateHost*>(view.get());
    ASSERT_NE(host, nullptr);
    view->resize(1100, 1000);
    view->show();
    // The host prepares its screen asynchronously, so `screen()` is read only once preparing ends.
    // If it is still null then, the host's failure text goes into the test output.
    ASSERT_TRUE(spinUntil([&] { return !host->preparing(); }));
    ReceiptTemplateScreen* screen = host->screen();
    ASSERT_NE(screen, nullptr) << host->failure()->text().toStdString();
    EXPECT_EQ(screen->tabs()->currentIndex(), 1);
    // Without tax integration the fiscal rows are hidden.
    EXPECT_EQ(screen->row("qr"), nullptr);
    // The configuration seeds the phone field.
    EXPECT_EQ(screen->shopPhoneCard()->field()->text(), "+998 71 200 00 00");
    ASSERT_NE(screen->stressTestButton(), nullptr);
    test::saveScreenshot(view.get(), "receipt_settings_editor");

    // A click flips the box. The note was printed on the baseline receipt, so this one switches it
    // off.
    screen->row("order_note")->enabledBox()->click();
    QComboBox* divider = screen->row("shop_phone")->dividerPicker();
    divider->setCurrentIndex(2);
    // Qt emits `activated` only for a user's choice, not for `setCurrentIndex`, so the signal is
    // raised by hand to reach the code that listens for it.
    emit divider->activated(2);
    screen->saveButton()->click();
    // Saving is asynchronous. Waiting for the success notice makes sure the template is stored
    // before the next receipt is requested.
    ASSERT_TRUE(spinUntil([&] {
        auto* notice = view->findChild<QLabel*>("Notice", Qt::FindDirectChildrenOnly);
        return notice && notice->text() == "Chek shabloni saqlandi";
    }));

    const QByteArray after = shell.printReceipt("R-after");
    // An empty paper would pass this check too; the divider check after it requires real content.
    EXPECT_FALSE(after.contains("Shamlar bilan")) << "the switched-off note still printed";
    EXPECT_TRUE(after.contains(solidLine)) << "the new divider is missing";
}

TEST(WindowReceiptSettings, ThePhoneCardStoresThroughTheConfigurationController) {
    ReceiptRootShell shell;
    MonitorSources sources = runTask(monitorSources(shell.container));
    std::unique_ptr<QWidget> view(sources.sections.at(RailEntry::ReceiptSettings)());
    auto* host = qobject_cast<ReceiptTemplateHost*>(view.get());
    view->show();
    ASSERT_TRUE(spinUntil([&] { return !host->preparing(); }));
    ReceiptTemplateScreen* screen = host->screen();
    ASSERT_NE(screen, nullptr);
    // The surrounding spaces are deliberate: the stored value is expected without them, while the
    // field goes on showing them.
    screen->shopPhoneCard()->field()->setText("  +998 90 111 22 33 ");
    screen->shopPhoneCard()->saveButton()->click();
    ASSERT_TRUE(spinUntil(
        [&] { return shell.prefs->getString(config_keys::kShopPhone) == "+998 90 111 22 33"; }));
    // The field keeps what was typed.
    EXPECT_EQ(screen->shopPhoneCard()->field()->text(), "  +998 90 111 22 33 ");
    // Nothing seeds this preference, so the toggle starts from its default. One click must bring
    // it to off, stored as the string "false".
    screen->preReceiptCard()->toggle()->click();
    ASSERT_TRUE(spinUntil(
        [&] { return shell.prefs->getString(config_keys::kPreReceiptEnabled) == "false"; }));
    // Waited for separately from the stored value, because the toggle need not change at the same
    // moment as the preference.
    ASSERT_TRUE(spinUntil([&] { return !screen->preReceiptCard()->toggle()->isChecked(); }));
}

}  // namespace
}  // namespace kelmor::ui
