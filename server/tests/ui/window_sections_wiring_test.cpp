// The settings, logs and updates sections as the composition root builds them over a real
// service container: a port change moves the real LAN server, a port another program holds is
// refused before anything is stored and the server keeps answering where it was.
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/services/log_buffer.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/ui/logs_section.h"
#include "server/ui/settings_section.h"
#include "server/ui/updates_section.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/http_test_client.h"
#include "tests/support/server_home.h"
#include "tests/support/temp_dir.h"
#include "ui_kit/section_views.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <memory>

namespace kelmor::ui {
namespace {

using test::HttpTestClient;
using test::runTask;
using test::spinUntil;

// Builds a container over in-memory stores, a temporary database and a scripted cloud, starts the
// LAN server in it and keeps the section factories the tests call. Members initialise in
// declaration order and depend on it: firstPort must exist before prefs writes it into the
// configuration, and dir before the database takes a path inside it. The destructor body runs
// while all of them are still alive.
struct WiredSections {
    test::TempDir dir;
    const quint16 firstPort = test::freeTcpPort(QHostAddress::LocalHost);
    std::shared_ptr<InMemoryPreferences> prefs =
        std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
            {config_keys::kHost, "127.0.0.1"}, {config_keys::kPort, std::to_string(firstPort)}});
    std::shared_ptr<db::AppDatabase> database = std::make_shared<db::AppDatabase>(
        [path = dir.file("kelmor_pos.db")] { return path; }, db::appSchemaHooks());
    // Never the build's own cloud: the release feed is served here.
    test::FakeCloud cloud;
    ServiceContainer container;
    MonitorSources sources;

    WiredSections() {
        // The feed is deliberately unsorted: compared as text 1.10.0 comes before 1.9.9, compared
        // as numbers it comes after.
        const auto feed = test::FakeAnswer::json(
            200, R"([{"version":"1.2.0"},{"version":"1.10.0"},{"version":"1.9.9"}])");
        cloud.script("GET", "/api/v1/public/updates/server/macos/versions", {feed, feed, feed});
        // The cloud address, stores and database go into the container before the first get below,
        // so that the controller is built over them and not over the platform's own.
        test::useCloudAt(container, cloud.baseUrl());
        usePlatformStores(container, prefs, std::make_shared<InMemorySecureStorage>());
        container.provide<db::AppDatabase>(databaseProvider(), database);
        // runTask drives the event loop until the coroutine ends, so the server is already
        // listening when the constructor returns; the first test asserts this through served().
        runTask(container.get(restServerControllerProvider()));
        sources = runTask(monitorSources(container));
    }
    ~WiredSections() {
        // The server stops before the database closes, so that no request is still being served
        // from a closed database. A test may have closed the database itself, hence the check.
        if (auto c = container.peek(restServerControllerProvider())) {
            if (auto s = c->takeServer()) runTask(s->stop());
        }
        if (!database->isClosed()) runTask(database->close());
    }
    // Peeks instead of getting, so asking for the port does not create a controller; 0 means there
    // is none.
    quint16 served() {
        auto c = container.peek(restServerControllerProvider());
        return c ? c->port() : 0;
    }
};

// Opens a new connection on each call, so the answer describes the port as it is now. The request
// is sent only if the connection succeeded.
bool answersHealth(quint16 port) {
    HttpTestClient client(port);
    return client.connected() && client.request("GET", "/health").status == 200;
}

TEST(WindowSectionsWiring, APortChangeMovesTheRealServerAndAHeldPortIsRefused) {
    WiredSections rig;
    ASSERT_EQ(rig.served(), rig.firstPort);
    ASSERT_TRUE(rig.sources.sections.count(RailEntry::Settings));
    // The map holds factories: calling one builds a fresh widget, which the unique_ptr owns
    // because it has no parent here.
    std::unique_ptr<QWidget> view(rig.sources.sections.at(RailEntry::Settings)());
    auto* settings = qobject_cast<SettingsSection*>(view.get());
    ASSERT_NE(settings, nullptr);
    settings->show();
    EXPECT_EQ(settings->input("port")->field()->text(), QString::number(rig.firstPort));

    // Held by another program: refused before anything is stopped or stored.
    QTcpServer holder;
    // Port 0 lets the system pick a free port, and the holder keeps it bound until the test ends.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    settings->input("port")->field()->setText(QString::number(holder.serverPort()));
    settings->input("port")->applyButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !settings->errorBadge()->text().isEmpty(); }));
    EXPECT_TRUE(settings->errorBadge()->text().contains("band"))
        << settings->errorBadge()->text().toStdString();
    EXPECT_EQ(rig.prefs->getString(config_keys::kPort), std::to_string(rig.firstPort));
    EXPECT_TRUE(answersHealth(rig.firstPort));

    const quint16 next = test::freeTcpPort(QHostAddress::LocalHost);
    settings->input("port")->field()->setText(QString::number(next));
    settings->input("port")->applyButton()->click();
    // The new port can be served before the section has finished its change, so both are awaited;
    // otherwise the checks below could run halfway through.
    ASSERT_TRUE(spinUntil([&] { return rig.served() == next && !settings->isBusy(); }, 15000));
    EXPECT_EQ(rig.prefs->getString(config_keys::kPort), std::to_string(next));
    EXPECT_TRUE(answersHealth(next));
    EXPECT_TRUE(spinUntil([&] { return !HttpTestClient(rig.firstPort).connected(); }));
    // The earlier refusal left text in the badge; a change that succeeds must hide it again.
    EXPECT_TRUE(settings->errorBadge()->isHidden());
}

TEST(WindowSectionsWiring, LogsAndUpdatesAreBuiltOverTheContainer) {
    WiredSections rig;
    ASSERT_TRUE(rig.sources.sections.count(RailEntry::Logs));
    ASSERT_TRUE(rig.sources.sections.count(RailEntry::Updates));
    std::unique_ptr<QWidget> logsView(rig.sources.sections.at(RailEntry::Logs)());
    auto* logs = qobject_cast<LogsSection*>(logsView.get());
    ASSERT_NE(logs, nullptr);
    auto buffer = runTask(rig.container.get(logBufferProvider()));
    LogRecord record;
    record.time = DateTime::now();
    record.logger = "order_write_service";
    record.message = "wired record";
    // Added after the section was built, so the record can only show up if the section follows the
    // live buffer. Other services may log too, which is why every row is searched.
    buffer->add(record);
    ASSERT_TRUE(spinUntil([&] {
        for (int row = 0; row < logs->model()->rowCount(); ++row)
            if (logs->model()->record(row)->message == "wired record") return true;
        return false;
    }));

    std::unique_ptr<QWidget> updatesView(rig.sources.sections.at(RailEntry::Updates)());
    auto* updates = qobject_cast<UpdatesSection*>(updatesView.get());
    ASSERT_NE(updates, nullptr);
    // Without this wait the empty button list below would prove nothing, since it is also empty
    // before the feed has loaded.
    ASSERT_TRUE(spinUntil([&] { return updates->versionsLoaded(); }));
    // This platform's update framework cannot install: the versions are listed, none offered.
    EXPECT_TRUE(updates->switchButtons().empty());
    EXPECT_NE(updates->findChild<QLabel*>("updatesManual"), nullptr);
}

}  // namespace
}  // namespace kelmor::ui
