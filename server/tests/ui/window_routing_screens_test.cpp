// The printer groups and KDS groups screens as the operator sees them, built by the rail's
// builders that the composition root registers, saved as screenshots for review.
#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/stations_dao.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/tests/ui/routing_screens_fixture.h"
#include "server/ui/print_stress_test_dialog.h"
#include "tests/support/screenshot.h"
#include "ui_kit/section_views.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace kelmor::ui {
namespace {

using test::openDialog;
using test::runTask;
using test::spinUntil;

// The section in a page as the rail shows it.
struct RoutingSectionPage {
    QWidget page;
    // Takes over `section`: the scroll area becomes its parent and the page's layout adopts the
    // scroll area, so all of them are deleted with `page`. Callers pass a fresh widget and must
    // not delete it themselves.
    explicit RoutingSectionPage(QWidget* section) {
        // The style sheet selects by this object name, which keeps the background on the page
        // itself instead of spreading to every child widget.
        page.setObjectName("page");
        page.setStyleSheet("#page { background: #F4F6F8; }");
        auto* scroll = new QScrollArea;
        // Lets the section stretch to the width of the viewport; otherwise it would stay at its
        // own preferred size.
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(section);
        auto* column = new QVBoxLayout(&page);
        column->setContentsMargins(24, 24, 24, 24);
        column->addWidget(scroll);
        page.resize(960, 640);
        page.show();
    }
};

// Fills in the fields these screenshots share, leaving id, name and transport to the caller.
// `transport` is taken by value so that it can be moved into the result.
PrinterConfig screenshotPrinter(const std::string& id, const std::string& name,
                                PrinterTransportConfig transport) {
    return PrinterConfig{.id = id,
                         .name = name,
                         .role = PrinterRole::kitchen,
                         .transport = std::move(transport),
                         .encoding = "cp866"};
}

TEST(WindowRoutingScreens, PrinterGroupsSection) {
    test::RoutingScreensFixture screen;
    DatabasePrinterGroupStore store(screen.database);
    // Both groups are stored before the section is built. This one has a printer whose name is the
    // text expected later in the card's "printers" row.
    runTask(store.save({.id = "5f0c3e1a-8d2b-4c55-9a61-3b7e2f4d9c10",
                        .name = "Oshxona",
                        .kind = PrinterGroupKind::items,
                        .printers = {screenshotPrinter(
                            "k1", "TCP 10.0.0.7", {TcpPrinterTransport{.host = "10.0.0.7"}})}}));
    // A group without printers, so the screenshot also shows how a card looks when its list is
    // empty.
    runTask(store.save({.id = "b8a4d2f0-1c3e-4e6b-8f27-6a9d0c5e7b31",
                        .name = "Kassa",
                        .kind = PrinterGroupKind::receipt}));
    MonitorSources sources;
    // The builder as the composition root makes it.
    PrinterGroupsSources printers = printerGroupsSourcesOver(screen.database, screen.texts, {});
    // Captures the sources by value, so the builder does not depend on the local variable staying
    // alive.
    sources.sections[RailEntry::PrinterGroups] = [printers] {
        return new PrinterGroupsSection(printers);
    };
    auto* section =
        qobject_cast<PrinterGroupsSection*>(sources.sections[RailEntry::PrinterGroups]());
    ASSERT_TRUE(section);
    RoutingSectionPage page(section);
    // Cards appear only after the groups have been read from the database. Both are awaited, since
    // `card` returns null until then and the screenshot should show the pair.
    ASSERT_TRUE(spinUntil([&] {
        return section->card("5f0c3e1a-8d2b-4c55-9a61-3b7e2f4d9c10") &&
               section->card("b8a4d2f0-1c3e-4e6b-8f27-6a9d0c5e7b31");
    }));
    SectionCard* items = section->card("5f0c3e1a-8d2b-4c55-9a61-3b7e2f4d9c10");
    EXPECT_EQ(items->findChild<KvRow*>("kind")->valueView()->text(), "Taom cheki");
    EXPECT_EQ(items->findChild<KvRow*>("printers")->valueView()->text(), "TCP 10.0.0.7");
    test::saveScreenshot(&page.page, "printer_groups_section");

    // The click has to return with the dialog open, because `openDialog` looks for it by object
    // name only afterwards.
    items->findChild<QToolButton*>("edit")->click();
    auto* editor = openDialog<GroupEditorDialog>(&page.page, "groupEditor");
    ASSERT_TRUE(editor);
    test::saveScreenshot(editor, "printer_group_editor");
    // Each printer row in the editor is named from the printer's id, so "k1" is found as
    // "printer-k1".
    editor->findChild<QWidget*>("printer-k1")->findChild<QPushButton*>("open")->click();
    // Searched for under the editor, not the page, because the picker is opened from inside it.
    auto* picker = openDialog<PrinterPickerDialog>(editor, "printerPicker");
    ASSERT_TRUE(picker);
    // Expands the advanced part first so that the screenshot includes it.
    picker->findChild<QToolButton*>("advanced")->click();
    test::saveScreenshot(picker, "printer_picker");
    // The dialogs are closed in reverse order, the inner picker before the editor it belongs to.
    picker->reject();
    editor->reject();
}

TEST(WindowRoutingScreens, KdsGroupsSection) {
    test::RoutingScreensFixture screen;
    screen.category("hot", "Issiq taomlar", 1);
    // Four products in one category, of which only p1 and p2 are bound below. That leaves 4 - 2 =
    // 2 without a group, which is what brings up the unbound banner.
    screen.products("hot", "p", 4, "Lag'mon");
    screen.run([](db::Db& c) {
        db::KdsGroupsDao{}.upsert(
            c, {.id = "kds-hot", .name = "Issiq oshxona", .color = "#E53935", .displayOrder = 1});
        // The contrasting case to the first group: inactive, and with an eight-digit colour. In
        // Qt's #AARRGGBB form the leading 80 is an alpha of 128 out of 255.
        db::KdsGroupsDao{}.upsert(c, {.id = "kds-bar",
                                      .name = "Bar",
                                      .color = "#801E88E5",
                                      .displayOrder = 2,
                                      .active = false});
        db::ProductKdsGroupsDao{}.addBinding(c, "p1", "kds-hot");
        db::ProductKdsGroupsDao{}.addBinding(c, "p2", "kds-bar");
    });
    KdsGroupsSources kds = kdsGroupsSourcesOver(screen.database, screen.texts);
    auto* section = new KdsGroupsSection(kds);
    RoutingSectionPage page(section);
    // Cards and banner may arrive at different moments, so both are awaited.
    // `isVisibleTo(section)` asks about the banner relative to the section, whatever the state of
    // the windows above it.
    ASSERT_TRUE(spinUntil([&] {
        return section->card("kds-bar") && section->unboundBanner()->isVisibleTo(section);
    }));
    test::saveScreenshot(&page.page, "kds_groups_section");

    section->card("kds-hot")->findChild<QToolButton*>("bind")->click();
    auto* binding = openDialog<ProductBindingDialog>(&page.page, "productBindingDialog");
    ASSERT_TRUE(binding);
    // The dialog opens before its products are loaded. Without this wait the screenshot could
    // catch an empty list.
    ASSERT_TRUE(spinUntil([&] { return binding->loaded() && binding->categoryBox("hot"); }));
    test::saveScreenshot(binding, "kds_binding_dialog");
    binding->reject();

    // The add button opens the editor with no existing group behind it, so the colour is typed in
    // by hand to give the screenshot something to show.
    section->addButton()->click();
    auto* editor = openDialog<KdsGroupEditorDialog>(&page.page, "kdsGroupEditor");
    ASSERT_TRUE(editor);
    editor->colorField()->setText("#43A047");
    test::saveScreenshot(editor, "kds_group_editor");
    editor->reject();

    // Writes a station with the same id as an existing group while the section is open. The
    // section must notice the change and turn cloud managed without being rebuilt.
    screen.run([](db::Db& c) {
        db::StationsDao{}.upsert(c, Station{.id = "kds-hot", .name = "Issiq oshxona"});
    });
    ASSERT_TRUE(spinUntil([&] { return section->cloudManaged(); }));
    test::saveScreenshot(&page.page, "kds_groups_cloud_managed");
}

// The builders the composition root registers on the rail make both screens over the
// container's database.
TEST(WindowRoutingScreens, TheRailBuildersOfTheCompositionRootShowTheStoredGroups) {
    test::RoutingScreensFixture screen;
    // Stored through the fixture's database, which the container is given below, so the cards can
    // appear only if the registered builders read that same database.
    runTask(DatabasePrinterGroupStore(screen.database)
                .save({.id = "g-items", .name = "Oshxona", .kind = PrinterGroupKind::items}));
    screen.run([](db::Db& c) { db::KdsGroupsDao{}.upsert(c, {.id = "kds-1", .name = "Bar"}); });
    ServiceContainer container;
    usePlatformStores(container, std::make_shared<InMemoryPreferences>(),
                      std::make_shared<InMemorySecureStorage>());
    container.provide<db::AppDatabase>(databaseProvider(), screen.database);
    MonitorSources sources = runTask(monitorSources(container));
    // Checked first because `operator[]` on a missing key would add an empty entry, and calling
    // that would fail far less clearly than this assertion.
    ASSERT_TRUE(sources.sections.count(RailEntry::PrinterGroups));
    ASSERT_TRUE(sources.sections.count(RailEntry::KdsGroups));
    // No page adopts these widgets, so the test owns them. Declared after the container, they are
    // destroyed before it.
    std::unique_ptr<QWidget> printers(sources.sections[RailEntry::PrinterGroups]());
    std::unique_ptr<QWidget> kds(sources.sections[RailEntry::KdsGroups]());
    auto* printerSection = qobject_cast<PrinterGroupsSection*>(printers.get());
    auto* kdsSection = qobject_cast<KdsGroupsSection*>(kds.get());
    ASSERT_TRUE(printerSection && kdsSection);
    EXPECT_TRUE(spinUntil([&] { return printerSection->card("g-items") != nullptr; }));
    EXPECT_TRUE(spinUntil([&] { return kdsSection->card("kds-1") != nullptr; }));

    // The stress test entry opens the stress test over the container's print service.
    printerSection->stressButton()->click();
    PrintStressTestDialog* stress = nullptr;
    // The dialog is searched for again on each pass because it may not exist right after the
    // click. Being a window of its own, it can be visible although `printers` is never shown.
    ASSERT_TRUE(spinUntil([&] {
        stress = printers->findChild<PrintStressTestDialog*>();
        return stress && stress->isVisible();
    }));
    stress->reject();
}

}  // namespace
}  // namespace kelmor::ui
