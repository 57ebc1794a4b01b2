// The window through the real composition root: a fresh machine signs in through the login
// screen against the fake cloud, picks a branch, and lands on the status screen, which shows the
// user, the LAN server listening and the branch pulled from the cloud.
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/boot_gate_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/ui/boot_gate.h"
#include "server/ui/branch_picker_dialog.h"
#include "server/ui/login_screen.h"
#include "server/ui/monitor_window.h"
#include "server/ui/organization_section.h"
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
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <gtest/gtest.h>

namespace kelmor {
namespace {

using test::FakeAnswer;
using test::runTask;
using test::spinUntil;

// The values come back later in the test: the full name in the app bar and the organization name
// in the organization section. The branch id is the one chosen in the picker.
const char* const kEndToEndProfile =
    R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
    R"("email":"aziza@kelmor.uz","phone":"+998901234567","role":"ADMIN",)"
    R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
    R"("organizationName":"Kelmor Cafe","branchId":"b-1","taxIntegrationEnabled":false})";

// Reads a pill's state from its accessible name. A pill that is not there yet gives an empty
// string, so the function can be polled.
QString endToEndPill(ui::MonitorWindow* window, const char* name) {
    auto* pill = window->appBar()->pillRow()->findChild<QWidget*>(name);
    return pill ? pill->accessibleName() : QString();
}

TEST(WindowEndToEnd, SignInPickABranchAndTheStatusScreenShowsIt) {
    test::FakeCloud cloud;
    test::FakeCloudBranch branch(cloud);
    branch.addPullRoutes(cloud);
    // One list feeds both the pull and the branches route, so the picker and the local database
    // agree on ids and names. The second branch is inactive and has no address.
    const auto branches = nlohmann::ordered_json::parse(
        R"([{"id":"b-1","name":"Toshkent filiali","address":"Amir Temur 1","active":true},)"
        R"({"id":"b-2","name":"Chilonzor","active":false}])");
    branch.setPullData("branches", branches);
    cloud.script(
        "POST", "/api/v1/pos/auth/login",
        {FakeAnswer::json(
            200, R"({"accessToken":"access-1","refreshToken":"refresh-1","expiresIn":3600})")});
    cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, kEndToEndProfile)});
    cloud.script("GET", "/api/v1/pos/branches", {FakeAnswer::json(200, branches.dump())});

    test::TempDir dir;
    // Port 0 lets the system choose a free port, so the test cannot collide with a running server;
    // the real number is read from the controller later. Nothing here tells of an earlier sign-in.
    auto prefs = std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
        {config_keys::kHost, "127.0.0.1"}, {config_keys::kPort, "0"}});
    // Created outside the container and kept by the test, so it can still be closed after the
    // container is gone.
    auto database = std::make_shared<db::AppDatabase>(
        [file = dir.file("kelmor_pos.db")] { return file; }, db::appSchemaHooks());
    {
        // The inner scope ends the window and the container before the database is closed below.
        ServiceContainer container;
        usePlatformStores(container, prefs, std::make_shared<InMemorySecureStorage>());
        container.provide<db::AppDatabase>(databaseProvider(), database);
        // The stores, the database and the cloud address are all replaced before monitorSources()
        // first resolves anything from the container; a provider built earlier could hold the real
        // ones.
        test::useCloudAt(container, cloud.baseUrl());

        QMainWindow host;
        ui::BootGate* gate = ui::installServerApp(&host, runTask(monitorSources(container)));
        // Comes after the installation because it drives the gate that installServerApp()
        // returned.
        followBootGate(container, gate);
        host.resize(1100, 760);
        host.show();

        ASSERT_TRUE(spinUntil([&] { return gate->shownScreen() == ui::BootScreen::login; }));
        auto* login = qobject_cast<ui::LoginScreen*>(gate->currentScreen());
        ASSERT_TRUE(login);
        EXPECT_FALSE(login->skipButton());  // a fresh machine must sign in
        // The address label is filled in some time after the screen appears, so it is polled. The
        // match also proves that the window talks to the fake cloud before any credentials are
        // typed.
        ASSERT_TRUE(spinUntil([&] {
            return login->findChild<QLabel*>("cloudEndpoint")->text().toStdString() ==
                   cloud.baseUrl();
        }));
        test::saveScreenshot(&host, "window_e2e_login");
        login->emailField()->setText("aziza@kelmor.uz");
        login->passwordField()->setText("pa55-word");
        login->loginButton()->click();

        ui::BranchPickerDialog* picker = nullptr;
        // The assignment inside the condition keeps the pointer once the dialog exists. The longer
        // limit covers the sign-in and the requests that follow it.
        ASSERT_TRUE(
            spinUntil([&] { return (picker = host.findChild<ui::BranchPickerDialog*>()); }, 10000));
        // The inactive b-2 is offered as well, and the order is that of the cloud's answer.
        EXPECT_EQ(picker->visibleIds(), (std::vector<std::string>{"b-1", "b-2"}));
        picker->choose("b-1");

        ASSERT_TRUE(
            spinUntil([&] { return gate->shownScreen() == ui::BootScreen::postLogin; }, 10000));
        auto* status = qobject_cast<ui::MonitorWindow*>(gate->currentScreen());
        ASSERT_TRUE(status);
        // The status screen can be up before the profile has reached it, so the name is waited for
        // and not checked once.
        ASSERT_TRUE(spinUntil(
            [&] { return status->appBar()->userName()->text() == "Aziza Karimova"; }, 10000));
        // The port the system really gave in place of the configured 0. With 49731, for example,
        // the pill has to read "Online — :49731".
        const quint16 port = runTask(container.get(restServerControllerProvider()))->port();
        ASSERT_TRUE(spinUntil(
            [&] { return endToEndPill(status, "lanPill") == "Online — :" + QString::number(port); },
            10000));
        EXPECT_EQ(status->selectedEntry(), ui::RailEntry::Overview);
        test::saveScreenshot(&host, "window_e2e_status_overview");

        status->selectEntry(ui::RailEntry::Organization);
        auto* organization = qobject_cast<ui::OrganizationSection*>(status->sectionView());
        ASSERT_TRUE(organization);
        // The branch list comes with the pull the sign-in started.
        ASSERT_TRUE(spinUntil(
            [&] {
                // Looked up anew on each poll, since the badge may not exist until the branches
                // arrive. "FAOL" belongs to b-1, whose record has active set to true.
                auto* badge = organization->findChild<ui::StatusBadge*>("activeBadge");
                return badge && badge->text() == "FAOL";
            },
            15000));
        EXPECT_EQ(organization->findChild<QLabel*>("branchName")->text(), "Toshkent filiali");
        EXPECT_EQ(organization->findChild<QLabel*>("organizationName")->text(), "Kelmor Cafe");
        // `prefs` is the same object the container was given, so this shows that the choice made
        // in the picker was stored and not just displayed.
        EXPECT_EQ(prefs->getString(config_keys::kBranchId), "b-1");
        test::saveScreenshot(&host, "window_e2e_status_organization");

        // The server is taken from its controller and stopped to the end while the container still
        // exists; only then is the container disposed.
        if (auto controller = container.peek(restServerControllerProvider())) {
            if (auto server = controller->takeServer()) runTask(server->stop());
        }
        container.dispose();
    }
    // Closes the database only if it is still open, so it is not closed a second time when the
    // disposal has already done it.
    if (!database->isClosed()) runTask(database->close());
}

}  // namespace
}  // namespace kelmor
