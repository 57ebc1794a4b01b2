// Installing a release from the window, over the container the composition root builds: the
// status banner's install and the updates section's switch both download, refuse a release too
// old for the database, back the database up beside itself, stop the server gracefully and only
// then hand over to the update framework. A real database file, the real LAN server on loopback,
// and an update framework that accepts everything and writes down what the server looked like
// at each call.
#include "server/bootstrap/update_install.h"

#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/database/schema_releases.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "platform/unsupported_update_framework.h"
#include "platform/update_framework.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/server_shutdown.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/ui/updates_section.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/http_test_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/server_home.h"
#include "tests/support/temp_dir.h"
#include "updater/version_compare.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::ui {
namespace {

using test::HttpTestClient;
using test::runTask;
using test::spinUntil;

// What the server looked like when the framework was called.
struct InstallMoment {
    // Filled by RecordingUpdateFramework::note: "latest", "download" or "install", so a test can
    // compare the order of calls as plain words.
    std::string call;
    std::optional<std::string> channel;
    bool allowDowngrade = false;
    // Number of backup files beside the database at that moment. The tests expect 0 at the
    // download and 1 at the install, which places the backup between the two.
    int backups = 0;
    bool databaseClosed = false;
    bool containerDisposed = false;
    bool exited = false;
};

// Every call except initialize goes through note(), which asks look for the state of the server
// and then adds the call's own arguments. Tests read calls afterwards, because by then the server
// may already be stopped and its state during the call can't be seen any more.
class RecordingUpdateFramework final : public UpdateFramework {
public:
    // Empty means that no release is offered. The answer doesn't depend on the channel asked for;
    // the channel is only written down.
    std::optional<std::string> offered;
    std::string installFailure;  // empty: the install returns as if it could not restart
    // Must be set before the first noted call, since calling an empty std::function throws.
    // InstallRig's constructor sets it.
    std::function<InstallMoment()> look;
    std::vector<InstallMoment> calls;

    QCoro::Task<void> initialize(std::string) override { co_return; }
    QCoro::Task<std::optional<UpdateInfo>> latestUpdate(std::optional<std::string> channel,
                                                        bool allowDowngrade) override {
        // Noted before the answer is made, so a "latest" entry appears even when nothing is
        // offered.
        note("latest", channel, allowDowngrade);
        co_return offered ? std::optional<UpdateInfo>(UpdateInfo{*offered}) : std::nullopt;
    }
    QCoro::Task<void> checkAndDownload(std::optional<std::string> channel, bool allowDowngrade,
                                       Progress) override {
        note("download", channel, allowDowngrade);
        co_return;
    }
    QCoro::Task<void> updateAndRestart(std::optional<std::string> channel,
                                       bool allowDowngrade) override {
        note("install", channel, allowDowngrade);
        // Thrown inside a coroutine, so the caller meets it when it awaits the task. The call is
        // already noted by then, so a failed install still counts as a hand-over.
        if (!installFailure.empty()) throw UpdateFrameworkError(installFailure);
        co_return;
    }

    // The names come in call order, so one comparison with a list checks the order, the absence of
    // repeats and that nothing else was called.
    std::vector<std::string> callNames() const {
        std::vector<std::string> names;
        for (const InstallMoment& m : calls)
            names.push_back(m.call);
        return names;
    }

private:
    void note(const char* call, const std::optional<std::string>& channel, bool allowDowngrade) {
        // look() returns a fresh moment holding the server's state; the assignments below fill in
        // what look() can't know, the call's name and arguments.
        InstallMoment moment = look();
        moment.call = call;
        moment.channel = channel;
        moment.allowDowngrade = allowDowngrade;
        calls.push_back(std::move(moment));
    }
};

// Members are built in the order written, and later ones use earlier ones: dbFile needs dataDir,
// database copies dbFile, shutdown takes the container. Keep that order when adding a field.
// Destruction runs in reverse, so the temp folder outlives the database and the container.
struct InstallRig {
    test::TempDir dir;
    // A folder inside the temp folder, not the temp folder itself, so that the failed backup test
    // can rename it and put a file in its place.
    std::string dataDir = dir.file("data");
    std::string dbFile = dataDir + "/kelmor_pos.db";
    // Chosen up front instead of asking the server for port 0, because serving() must still know
    // where to connect after the server and its container are gone.
    const quint16 port = test::freeTcpPort(QHostAddress::LocalHost);
    std::shared_ptr<db::AppDatabase> database =
        std::make_shared<db::AppDatabase>([f = dbFile] { return f; }, db::appSchemaHooks());
    std::shared_ptr<RecordingUpdateFramework> framework =
        std::make_shared<RecordingUpdateFramework>();
    // Takes the place of ending the process: the exit function given to the container appends its
    // code here, so the test goes on and can count the exits.
    std::vector<int> exitCodes;
    test::FakeCloud cloud;
    ServiceContainer container;
    std::shared_ptr<ServerShutdown> shutdown = std::make_shared<ServerShutdown>(container);
    MonitorSources sources;

    // The platform's own framework instead of the recording one.
    explicit InstallRig(bool platformFramework = false) {
        // The cloud, the stores, the database, the framework and the exit are all replaced before
        // the first get() on the container, so that what it builds later uses them.
        test::useCloudAt(container, cloud.baseUrl());
        usePlatformStores(
            container,
            std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
                {config_keys::kHost, "127.0.0.1"}, {config_keys::kPort, std::to_string(port)}}),
            std::make_shared<InMemorySecureStorage>());
        container.provide<db::AppDatabase>(databaseProvider(), database);
        // Left out for the platform framework, in which case the container keeps its own provider
        // and the recording framework's calls stay empty.
        if (!platformFramework)
            container.provide<UpdateFramework>(updateFrameworkProvider(), framework);
        auto exit = std::make_shared<ProcessExit>();
        exit->exit = [this](int code) { exitCodes.push_back(code); };
        container.provide(processExitProvider(), exit);
        // The container and the rig share this one object, so hasStarted() in a test tells whether
        // the install began to stop the server.
        registerServerShutdown(container, shutdown);
        // Captures this, so the framework must not be called once the rig is gone.
        framework->look = [this] {
            InstallMoment m;
            m.backups = static_cast<int>(backups().size());
            m.databaseClosed = database->isClosed();
            m.containerDisposed = container.isDisposed();
            m.exited = !exitCodes.empty();
            return m;
        };
        // The folder must exist before seed(), the first work done on the database, because the
        // file is created inside it.
        QDir().mkpath(QString::fromStdString(dataDir));
        seed();
        runTask(container.get(restServerControllerProvider()));
        sources = runTask(monitorSources(container));
    }
    ~InstallRig() {
        // A refused install leaves the server running and it is stopped here. After a completed
        // one the shutdown has already run and must not be started again.
        if (!shutdown->hasStarted()) runTask(shutdown->run());
    }

    // Adds a table of its own with rows (1, "row 1") to (3, "row 3"), so that a copy of the
    // database can be recognised by its content and not merely by its file name.
    void seed() {
        auto write = [](db::Db& c) {
            c.execute("CREATE TABLE install_probe(n INTEGER, label TEXT)");
            for (int n = 1; n <= 3; ++n)
                c.execute("INSERT INTO install_probe VALUES (?1, ?2)", n,
                          "row " + std::to_string(n));
        };
        runTask(database->run(write));
    }

    QStringList backups() const {
        // Reads the folder and not the database, so it works after the shutdown too. A missing
        // folder gives an empty list, so an empty result proves something only while the data
        // folder is in place.
        return QDir(QString::fromStdString(dataDir)).entryList({"kelmor_pos-backup-*.db"});
    }

    bool serving() const {
        // A new connection for each check, so an older one can't hide that the server stopped
        // listening. If it can't connect, the request is not sent and the answer is false.
        HttpTestClient client(port);
        return client.connected() && client.request("GET", "/health").status == 200;
    }
};

// Opens the file through its own AppDatabase and closes it before returning. For the seeded file
// the result is "1:row 1", "2:row 2", "3:row 3" and a last entry "schema N" with the file's user
// version, so one comparison covers both the rows and the schema.
std::vector<std::string> probeRows(const std::string& file) {
    db::AppDatabase opened([file] { return file; }, db::appSchemaHooks());
    auto read = [](db::Db& c) {
        std::vector<std::string> rows;
        db::Statement st = c.query("SELECT n, label FROM install_probe ORDER BY n");
        while (st.step())
            rows.push_back(std::to_string(st.int64At(0)) + ":" + st.textAt(1));
        rows.push_back("schema " + std::to_string(c.userVersion()));
        return rows;
    };
    auto rows = runTask(opened.run(read));
    runTask(opened.close());
    return rows;
}

// The two ways differ in how they fail: the banner's task throws, while the section catches the
// failure and shows it in its notice. installThrough turns both into one text.
enum class InstallPath { banner, sectionSwitch };

// Runs the path to its end; the failure the window shows, if any ("" when none).
QString installThrough(InstallRig& rig, InstallPath path, const std::string& version = "") {
    if (path == InstallPath::banner) {
        try {
            // The banner takes no version, so the version argument has no effect on this path.
            runTask(rig.sources.status.installUpdate());
        } catch (const std::exception& e) {
            return QString::fromStdString(e.what());
        }
        return {};
    }
    // The builder returns a widget without a parent, so the unique_ptr owns it. at() throws if the
    // Updates section has no builder.
    std::unique_ptr<QWidget> view(rig.sources.sections.at(RailEntry::Updates)());
    auto* section = qobject_cast<UpdatesSection*>(view.get());
    EXPECT_NE(section, nullptr);
    if (!section) return "no section";
    // Needed for the checks below: a child widget counts as visible only while its window is
    // shown.
    view->show();
    // The task starts running at once and stops at the question, so it must be kept and not
    // awaited yet. Waiting for it here would block before anyone could press yes.
    QCoro::Task<void> switching = section->switchTo(version);
    QDialog* question = nullptr;
    EXPECT_TRUE(spinUntil([&] {
        question = view->findChild<QDialog*>("askYesNo");
        return question && question->isVisible();
    }));
    if (!question) return "no question";
    question->findChild<QPushButton*>("yes")->click();
    runTask(std::move(switching));
    auto* notice = view->findChild<QLabel*>("Notice");
    // A notice that exists but is hidden counts as no failure, so its text isn't returned.
    return notice && notice->isVisible() ? notice->text() : QString();
}

const char* pathName(InstallPath path) {
    return path == InstallPath::banner ? "banner" : "switch";
}

TEST(UpdateInstall, BothPathsBackUpThenStopTheServerThenHandOver) {
    struct Case {
        InstallPath path;
        const char* offered;
        std::optional<std::string> channel;
        bool downgrade;
        const char* installFailure;
    };
    // The banner asks with no channel and without downgrade. The switch names the channel of the
    // chosen version, "osx-v0.1.0" for 0.1.0, and allows a downgrade, since it may go back to an
    // older release.
    const Case cases[] = {
        {InstallPath::banner, "0.2.0", std::nullopt, false, ""},
        {InstallPath::sectionSwitch, "0.1.0", "osx-v0.1.0", true, "signature does not verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(pathName(c.path));
        test::LogCapture log("update_install");
        InstallRig rig;
        rig.framework->offered = c.offered;
        rig.framework->installFailure = c.installFailure;
        // Proves that the server answered before the install, so that the EXPECT_FALSE on
        // serving() further down shows a change.
        ASSERT_TRUE(rig.serving());

        const QString shown = installThrough(rig, c.path, c.offered);

        ASSERT_EQ(rig.framework->callNames(),
                  (std::vector<std::string>{"latest", "download", "install"}));
        for (const InstallMoment& m : rig.framework->calls) {
            SCOPED_TRACE(m.call);
            EXPECT_EQ(m.channel, c.channel);
            EXPECT_EQ(m.allowDowngrade, c.downgrade);
        }
        // At the download the database is still open and no copy exists: a download that fails
        // must not cost the server anything.
        const InstallMoment& downloaded = rig.framework->calls[1];
        EXPECT_EQ(downloaded.backups, 0);
        EXPECT_FALSE(downloaded.databaseClosed);
        // At the hand-over the copy is made, the database closed and the container disposed, but
        // the process has not been told to exit, which would cut the install short.
        const InstallMoment& handedOver = rig.framework->calls[2];
        EXPECT_EQ(handedOver.backups, 1);
        EXPECT_TRUE(handedOver.databaseClosed);
        EXPECT_TRUE(handedOver.containerDisposed);
        EXPECT_FALSE(handedOver.exited) << "the process ended before the hand-over";
        EXPECT_FALSE(rig.serving());

        // The framework came back: the process ends, and the window is told why.
        EXPECT_EQ(rig.exitCodes, std::vector<int>{1});
        ASSERT_EQ(log.messages(LogLevel::Severe).size(), 1u);
        EXPECT_TRUE(shown.contains(QString("version ") + c.offered + " was not installed"))
            << shown.toStdString();
        // The first case has an empty failure text: the framework just returned, and that alone
        // must still be reported as not installed.
        if (*c.installFailure) {
            EXPECT_TRUE(shown.contains(c.installFailure)) << shown.toStdString();
        }

        const QStringList copies = rig.backups();
        ASSERT_EQ(copies.size(), 1);
        EXPECT_EQ(probeRows(rig.dataDir + "/" + copies.front().toStdString()),
                  probeRows(rig.dbFile));
        // Comparing the copy with the original would also pass if both had lost their rows, so the
        // original is checked against the seeded values as well.
        EXPECT_EQ(probeRows(rig.dbFile),
                  (std::vector<std::string>{"1:row 1", "2:row 2", "3:row 3",
                                            "schema " + std::to_string(db::kSchemaVersion)}));
    }
}

// The rig leaves offered empty, so both paths must end after "latest": no download, backup,
// shutdown or exit, and no failure text to show.
TEST(UpdateInstall, NothingOfferedChangesNothing) {
    for (InstallPath path : {InstallPath::banner, InstallPath::sectionSwitch}) {
        SCOPED_TRACE(pathName(path));
        InstallRig rig;
        EXPECT_EQ(installThrough(rig, path, "0.1.0"), "");
        EXPECT_EQ(rig.framework->callNames(), std::vector<std::string>{"latest"});
        EXPECT_TRUE(rig.backups().isEmpty());
        EXPECT_FALSE(rig.shutdown->hasStarted());
        EXPECT_TRUE(rig.serving());
        EXPECT_TRUE(rig.exitCodes.empty());
    }
}

TEST(UpdateInstall, ASwitchBelowTheReleaseOfTheStoredSchemaIsRefusedBeforeAnything) {
    // Read here but compared only at the end of the test, where it ties the "0.1.0" written in the
    // expected texts to the schema table. When a newer release brings a new schema, that check
    // fails and the texts need the new number.
    const std::string floor = *db::firstAppVersionWithSchema(db::kSchemaVersion);
    struct Case {
        const char* offered;
        const char* why;
    };
    // The first two are below 0.1.0 because their second number is 0 and not 1. "next" has no
    // numbers to compare, and it is refused as well, with a reason of its own.
    const Case cases[] = {
        {"0.0.9", "came with version 0.1.0; switch to 0.1.0 or newer"},
        {"0.0.10", "came with version 0.1.0; switch to 0.1.0 or newer"},
        {"next", "its version text cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        test::LogCapture log("update_install");
        InstallRig rig;
        rig.framework->offered = c.offered;
        const QString shown = installThrough(rig, InstallPath::sectionSwitch, c.offered);
        EXPECT_TRUE(shown.startsWith("Versiyaga o'tib bo'lmadi: version " + QString(c.offered) +
                                     " cannot open this server's database"))
            << shown.toStdString();
        EXPECT_TRUE(shown.contains(c.why)) << shown.toStdString();
        // The refusal falls between the download and the install: the release is fetched, but no
        // backup is made and the shutdown never starts.
        EXPECT_EQ(rig.framework->callNames(), (std::vector<std::string>{"latest", "download"}));
        EXPECT_EQ(log.messages(LogLevel::Warning, "refusing to switch to version ").size(), 1u);
        EXPECT_TRUE(rig.backups().isEmpty());
        EXPECT_FALSE(rig.shutdown->hasStarted());
        EXPECT_TRUE(rig.serving());
        EXPECT_TRUE(rig.exitCodes.empty());
    }
    EXPECT_EQ(floor, "0.1.0");
}

// The release named for this build's schema cannot be one that comes after this build.
TEST(UpdateInstall, TheStoredSchemasReleaseIsNotNewerThanThisBuild) {
    const std::string floor = *db::firstAppVersionWithSchema(db::kSchemaVersion);
    const std::optional<int> order = compareVersions(floor, KELMOR_PROJECT_VERSION);
    ASSERT_TRUE(order.has_value()) << floor;
    // Zero or less means that the schema's release is this build or an older one. With a floor of
    // 0.2.0 and a build of 0.1.0 the result would be positive and the test would fail.
    EXPECT_LE(*order, 0) << floor << " vs " << KELMOR_PROJECT_VERSION;
}

TEST(UpdateInstall, ABackupThatFailsRefusesTheInstallAndTheServerKeepsRunning) {
    for (InstallPath path : {InstallPath::banner, InstallPath::sectionSwitch}) {
        SCOPED_TRACE(pathName(path));
        test::LogCapture log("update_install");
        InstallRig rig;
        rig.framework->offered = "0.1.0";
        // The data folder is moved away and a file takes its name: the open database keeps
        // working through its handles, and no copy can be created beside it (permissions would
        // not stop a test that runs as root).
        const QString data = QString::fromStdString(rig.dataDir);
        ASSERT_TRUE(QDir().rename(data, data + "-moved"));
        QFile blocker(data);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        const QString shown = installThrough(rig, path, "0.1.0");
        EXPECT_TRUE(shown.contains("the database could not be backed up: ")) << shown.toStdString();
        EXPECT_EQ(rig.framework->callNames(), (std::vector<std::string>{"latest", "download"}));
        // A backup that fails is a warning, unlike the failed install after the shutdown, which is
        // logged as severe.
        EXPECT_EQ(log.messages(LogLevel::Warning, "not installing version 0.1.0").size(), 1u);
        EXPECT_FALSE(rig.shutdown->hasStarted());
        EXPECT_TRUE(rig.exitCodes.empty());
        EXPECT_TRUE(rig.serving());
        // An insert and a count through the rig's own connection show that the failed backup left
        // the database open and writable: 3 seeded rows and this one make 4.
        auto write = [](db::Db& c) {
            c.execute("INSERT INTO install_probe VALUES (4, 'after')");
            db::Statement count = c.query("SELECT count(*) FROM install_probe");
            count.step();
            return count.int64At(0);
        };
        EXPECT_EQ(runTask(rig.database->run(write)), 4);

        // The blocking file has to go first, since the rename needs the name free. With the folder
        // back in place, the empty backup list below means something, and the rig can shut down
        // over its usual paths.
        ASSERT_TRUE(QFile::remove(data));
        ASSERT_TRUE(QDir().rename(data + "-moved", data));
        EXPECT_TRUE(rig.backups().isEmpty());
    }
}

// This platform's framework refuses to download: the section says so and nothing else happens.
TEST(UpdateInstall, OnThisPlatformTheSwitchShowsTheRefusalAndTheServerKeepsRunning) {
    InstallRig rig(true);
    // The recording framework isn't registered here, so its call list would prove nothing. The
    // shown text and the untouched server are checked instead.
    const QString shown = installThrough(rig, InstallPath::sectionSwitch, "0.1.0");
    EXPECT_EQ(shown,
              QString("Versiyaga o'tib bo'lmadi: ") + UnsupportedUpdateFramework::kNotSupported);
    EXPECT_TRUE(rig.backups().isEmpty());
    EXPECT_FALSE(rig.shutdown->hasStarted());
    EXPECT_TRUE(rig.serving());
    EXPECT_TRUE(rig.exitCodes.empty());
}

}  // namespace
}  // namespace kelmor::ui
