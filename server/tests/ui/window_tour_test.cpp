// Every screen of the window through the real composition root, signed in against the fake
// cloud, at the window's default size (1100 x 760) and at its minimum (820 x 560), in Uzbek and
// in Russian: the rail fits beside a section at the default size and the version pill covers
// none of it, every section has its page margin, scrolls as one page, and shows its controls
// at their full height. `make screenshots` saves each screen for review.
#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/app_version.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/boot_gate_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/l10n/locale_controller.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/ui/boot_gate.h"
#include "server/ui/branch_picker_dialog.h"
#include "server/ui/login_screen.h"
#include "server/ui/monitor_window.h"
#include "server/ui/server_app.h"
#include "server/ui/status_app_bar.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_dir.h"
#include "ui_kit/section_views.h"

#include <nlohmann/json.hpp>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::FakeAnswer;
using test::runTask;
using test::spinUntil;

// The profile the fake cloud returns after login. Its fullName is the text the test waits for in
// the app bar, and its branchId is the branch chosen in the picker.
const char* const kTourProfile =
    R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
    R"("email":"aziza@kelmor.uz","phone":"+998901234567","role":"ADMIN",)"
    R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
    R"("organizationName":"Kelmor Cafe","branchId":"b-1","taxIntegrationEnabled":false})";

struct TourSize {
    int width;
    int height;
    // Marks the size at which the stricter rules hold: the rail must fit without scrolling and no
    // list may scroll inside the page. At the minimum size both are allowed.
    bool isDefault;
};

// The widget's whole rectangle, even where a parent cuts it off. mapTo needs the host to be an
// ancestor of the widget.
QRect tourRectInHost(QWidget* widget, QWidget* host) {
    return QRect(widget->mapTo(host, QPoint(0, 0)), widget->size());
}

// The visible part of a widget in the host's coordinates (clipped by every parent).
QRect tourVisiblePart(QWidget* widget, QWidget* host) {
    // Starts from the whole rectangle and cuts it down by each parent below the host. A widget 900
    // px high in a parent showing 500 px keeps at most 500. One scrolled fully out of view ends up
    // empty and intersects nothing, so it cannot be reported as covered.
    QRect shown = tourRectInHost(widget, host);
    for (QWidget* p = widget->parentWidget(); p && p != host; p = p->parentWidget())
        shown &= tourRectInHost(p, host);
    return shown;
}

// What a screen's inspection found wrong, one line each.
std::vector<std::string> inspectTourScreen(QWidget* host, ui::MonitorWindow* status,
                                           const TourSize& size, const std::string& name) {
    // Faults are gathered instead of failing at the first, so one run lists them for the whole
    // tour. Each line begins with the screen's name.
    std::vector<std::string> faults;
    auto fault = [&](const QString& what) { faults.push_back(name + ": " + what.toStdString()); };
    QWidget* view = status->sectionView();
    // The section's parent is the area it is laid out in. Margins are measured from this area's
    // corner, not from the window's.
    QWidget* area = view->parentWidget();

    // The rail: at the default size every entry shows without scrolling; the version pill,
    // drawn over the window's bottom-left corner, never lies over the rail's visible part.
    auto* rail = status->findChild<QScrollArea*>("NavigationRail");
    // A scroll bar's maximum is how far the content exceeds the viewport. Content of 740 px in a
    // 700 px viewport gives 40, the number the message reports.
    if (size.isDefault && rail->verticalScrollBar()->maximum() > 0)
        fault(QStringLiteral("the rail needs scrolling (%1 px too tall)")
                  .arg(rail->verticalScrollBar()->maximum()));
    if (auto* pill = host->findChild<QLabel*>("AppVersionPill"); pill && pill->isVisible()) {
        const QRect pillRect = tourRectInHost(pill, host);
        if (pillRect.intersects(tourVisiblePart(rail->viewport(), host)))
            fault("the version pill covers the rail");
        if (pillRect.intersects(tourVisiblePart(area, host)))
            fault("the version pill covers the section");
    }

    // The page margin: the first card stands clear of the section area's edges.
    const QList<ui::SectionCard*> cards = view->findChildren<ui::SectionCard*>();
    // The topmost visible card is found by position, because the order of child widgets need not
    // match their order on the page. A section with no visible card skips the margin check.
    ui::SectionCard* first = nullptr;
    for (ui::SectionCard* card : cards) {
        if (!card->isVisible()) continue;
        if (!first || card->mapTo(area, QPoint(0, 0)).y() < first->mapTo(area, QPoint(0, 0)).y())
            first = card;
    }
    if (first) {
        const QPoint at = first->mapTo(area, QPoint(0, 0));
        // A card at exactly 12 px passes and one at 11 px is reported.
        if (at.x() < 12) fault(QStringLiteral("no page margin at the left (%1 px)").arg(at.x()));
        if (at.y() < 12) fault(QStringLiteral("no page margin at the top (%1 px)").arg(at.y()));
    }

    // One page scrolls: no scroll area inside another that scrolls at this size.
    for (QScrollArea* outer : view->findChildren<QScrollArea*>()) {
        if (!outer->isVisible()) continue;
        for (QScrollArea* inner : outer->widget()->findChildren<QScrollArea*>()) {
            // An inner list whose maximum is 0 shows all its content and does not scroll, so it is
            // not a fault.
            if (inner->isVisible() && inner->verticalScrollBar()->maximum() > 0 && size.isDefault)
                fault("a scrolling list inside the scrolling page: " + inner->objectName());
        }
    }

    // Nothing the operator types into or presses is squeezed below its own minimum height.
    QList<QWidget*> controls;
    for (QLineEdit* w : view->findChildren<QLineEdit*>())
        controls << w;
    for (QPushButton* w : view->findChildren<QPushButton*>())
        controls << w;
    for (QComboBox* w : view->findChildren<QComboBox*>())
        controls << w;
    for (QWidget* w : controls) {
        if (!w->isVisible()) continue;
        // The floor of 16 px keeps the check meaningful for a control whose own hint is smaller or
        // unset. The comparison below allows 2 px: a control that wants 30 px passes at 28 and is
        // reported at 27.
        const int wanted = std::max(w->minimumSizeHint().height(), 16);
        if (w->height() + 2 < wanted)
            fault(QStringLiteral("%1 \"%2\" is %3 px high, needs %4")
                      .arg(w->metaObject()->className(), w->objectName())
                      .arg(w->height())
                      .arg(wanted));
    }
    for (ui::SectionCard* card : cards)
        if (card->isVisible() && card->height() < 60)
            fault(QStringLiteral("the card \"%1\" is %2 px high")
                      .arg(card->objectName())
                      .arg(card->height()));
    return faults;
}

TEST(WindowTour, EveryScreenFitsAtTheDefaultAndTheMinimumSize) {
    test::FakeCloud cloud;
    test::FakeCloudBranch branch(cloud);
    branch.addPullRoutes(cloud);
    // The same two branches are served to the data pull and to the branch picker, so both agree on
    // the ids. The second is inactive and has no address.
    const auto branches = nlohmann::ordered_json::parse(
        R"([{"id":"b-1","name":"Toshkent filiali","address":"Amir Temur 1","active":true},)"
        R"({"id":"b-2","name":"Chilonzor","active":false}])");
    branch.setPullData("branches", branches);
    cloud.script(
        "POST", "/api/v1/pos/auth/login",
        {FakeAnswer::json(
            200, R"({"accessToken":"access-1","refreshToken":"refresh-1","expiresIn":3600})")});
    cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, kTourProfile)});
    cloud.script("GET", "/api/v1/pos/branches", {FakeAnswer::json(200, branches.dump())});

    test::TempDir dir;
    auto prefs = std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
        {config_keys::kHost, "127.0.0.1"}, {config_keys::kPort, "0"}});
    // The container shares this database with the test, which keeps its own pointer to fill it
    // beforehand and to close it at the end.
    auto database = std::make_shared<db::AppDatabase>(
        [file = dir.file("kelmor_pos.db")] { return file; }, db::appSchemaHooks());
    // A kitchen station and two display groups, one of them switched off, so that the group
    // screens show cards.
    {
        PrinterGroup kitchen;
        kitchen.id = "g-kitchen";
        kitchen.name = "Oshxona";
        kitchen.kind = PrinterGroupKind::items;
        PrinterConfig printer;
        printer.id = "p-1";
        printer.name = "TCP 10.0.0.7";
        printer.role = PrinterRole::kitchen;
        printer.transport.settings = TcpPrinterTransport{"10.0.0.7", 9100};
        kitchen.printers.push_back(printer);
        // The groups are written before the container exists, so the sections find them the first
        // time they load.
        runTask(DatabasePrinterGroupStore(database).save(kitchen));
        runTask(database->transaction([](db::Db& c) {
            db::KdsGroupsDao().upsert(c, {"k-hot", "Issiq sex", "#E53935", 1, true});
            db::KdsGroupsDao().upsert(c, {"k-bar", "Bar", "#1E88E5", 2, false});
        }));
    }
    {
        ServiceContainer container;
        usePlatformStores(container, prefs, std::make_shared<InMemorySecureStorage>());
        container.provide<db::AppDatabase>(databaseProvider(), database);
        test::useCloudAt(container, cloud.baseUrl());
        container.provide<AppVersion>(appVersionProvider(),
                                      std::make_shared<FixedAppVersion>("1.4.2"));

        QMainWindow host;
        ui::MonitorSources sources = runTask(monitorSources(container));
        // The locale controller is copied out first because the sources are moved into the app on
        // the next line. The tour needs it later to change the language.
        std::shared_ptr<LocaleController> locale = sources.locale;
        ui::BootGate* gate = ui::installServerApp(&host, std::move(sources));
        followBootGate(container, gate);
        host.resize(1100, 760);
        host.show();

        ASSERT_TRUE(spinUntil([&] { return gate->shownScreen() == ui::BootScreen::login; }));
        auto* login = qobject_cast<ui::LoginScreen*>(gate->currentScreen());
        ASSERT_TRUE(login);
        // The login screen is only saved as a picture at both sizes. The inspection works on the
        // monitor window's sections, which do not exist before sign-in.
        for (const TourSize& size : {TourSize{1100, 760, true}, TourSize{820, 560, false}}) {
            host.resize(size.width, size.height);
            test::spinFor(50);
            test::saveScreenshot(
                &host, QStringLiteral("screen_%1x%2_login").arg(size.width).arg(size.height));
        }
        host.resize(1100, 760);
        login->emailField()->setText("aziza@kelmor.uz");
        login->passwordField()->setText("pa55-word");
        login->loginButton()->click();
        ui::BranchPickerDialog* picker = nullptr;
        // Login and the steps after it go through requests to the fake cloud, so these waits get
        // up to 10 seconds.
        ASSERT_TRUE(
            spinUntil([&] { return (picker = host.findChild<ui::BranchPickerDialog*>()); }, 10000));
        picker->choose("b-1");
        ASSERT_TRUE(
            spinUntil([&] { return gate->shownScreen() == ui::BootScreen::postLogin; }, 10000));
        auto* status = qobject_cast<ui::MonitorWindow*>(gate->currentScreen());
        ASSERT_TRUE(status);
        // The user's name appears once the session has its profile. Waiting for it keeps the tour
        // from inspecting a window that is still signing in.
        ASSERT_TRUE(spinUntil(
            [&] { return status->appBar()->userName()->text() == "Aziza Karimova"; }, 10000));
        // The inspection skips its pill checks when there is no pill. Without this line a missing
        // pill would let them pass unnoticed.
        ASSERT_TRUE(host.findChild<QLabel*>("AppVersionPill"));

        std::vector<std::string> faults;
        for (const char* language : {"uz", "ru"}) {
            // The language changes on the running window, so the tour also covers sections built
            // after a switch and not only those in the starting language.
            runTask(locale->setLocale(UiLocale{language, "", ""}));
            for (const TourSize& size : {TourSize{1100, 760, true}, TourSize{820, 560, false}}) {
                host.resize(size.width, size.height);
                for (const ui::RailItem& item : ui::railItems()) {
                    status->selectEntry(item.entry);
                    // Sections fill from their services; a short wait lets them settle.
                    test::spinFor(120);
                    // Gives names such as "ru 820x560" followed by the entry's key, so a fault
                    // line tells which language, size and section to open.
                    const std::string name = std::string(language) + " " +
                                             std::to_string(size.width) + "x" +
                                             std::to_string(size.height) + " " + item.key;
                    for (std::string& f : inspectTourScreen(&host, status, size, name))
                        faults.push_back(std::move(f));
                    // Pictures are saved in Uzbek only, while the inspection runs in both
                    // languages. The entry's number is padded to two digits, 7 becoming "07", so
                    // the files sort in the order of the entries.
                    if (std::string(language) == "uz")
                        test::saveScreenshot(
                            &host, QStringLiteral("screen_%1x%2_%3_%4")
                                       .arg(size.width)
                                       .arg(size.height)
                                       .arg(static_cast<int>(item.entry), 2, 10, QChar('0'))
                                       .arg(item.key));
                }
            }
        }
        // Reported after the tour as failures that do not end the test, so the server is still
        // stopped and the database closed below.
        for (const std::string& f : faults)
            ADD_FAILURE() << f;

        // The server is stopped while the container still holds the services it was built from,
        // and only then is the container disposed.
        if (auto controller = container.peek(restServerControllerProvider()))
            if (auto server = controller->takeServer()) runTask(server->stop());
        container.dispose();
    }
    // The database may already be closed by now, so it is closed only if still open. This happens
    // before the temporary directory holding its file goes out of scope.
    if (!database->isClosed()) runTask(database->close());
}

}  // namespace
}  // namespace kelmor
