// The install sequence on its own: what it refuses before anything is touched, that the
// database is copied before the server stops and the server stops before the framework is
// handed over, and that a framework that comes back ends the process.
#include "server/core/services/release_install.h"

#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"
#include "updater/updater_port.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::runTask;

// Each case opens a database in a temporary folder and runs installRelease with a scripted port
// and with stop and exit callbacks. All of them write to one shared Journal, so a single list
// shows the order of steps across the parts. How the call ends is read from the exception: none is
// a quiet end, UpdateInstallRefused a refusal, and any other the path that ends the process. The
// events, the text and the state of the database are then checked against the case.
struct Journal {
    std::vector<std::string> events;
    void note(std::string event) { events.push_back(std::move(event)); }
};

// Plays the update framework. offered is what the download answers, with nullopt for nothing to
// install; a non-empty installFailure makes applyAndRestart throw, and an empty one makes it
// return.
class ScriptedPort final : public UpdaterPort {
public:
    ScriptedPort(std::shared_ptr<Journal> journal, std::optional<std::string> offered,
                 std::string installFailure)
        : journal_(std::move(journal)), offered_(std::move(offered)),
          installFailure_(std::move(installFailure)) {}

    QCoro::Task<std::optional<std::string>>
    checkAndDownload(bool allowDowngrade, std::optional<std::string> channel) override {
        // The flag and channel go into the event, so the journal also proves that the request's
        // options reached the port.
        journal_->note(std::string("download") + (allowDowngrade ? " downgrade" : "") +
                       (channel ? " " + *channel : ""));
        std::optional<std::string> offered = offered_;
        co_return offered;
    }
    QCoro::Task<void> applyAndRestart(bool, std::optional<std::string>) override {
        // Noted before the throw, so a failing install shows the step as well.
        journal_->note("apply");
        if (!installFailure_.empty()) throw std::runtime_error(installFailure_);
        co_return;
    }

private:
    std::shared_ptr<Journal> journal_;
    std::optional<std::string> offered_;
    std::string installFailure_;
};

TEST(ReleaseInstall, RefusesBeforeTouchingAnythingAndHandsOverOnlyAfterTheStop) {
    enum class Ends { quietly, refused, exited };
    struct Case {
        const char* name;
        std::optional<std::string> offered;
        UpdateInstallRequest request;
        bool folderGone = false;     // the data folder is moved away: no copy can be made
        std::string installFailure;  // empty: the framework returns as if it could not restart
        Ends ends;
        const char* refusal;  // a part of the refusal's text
        std::vector<std::string> events;
    };
    // The refusals come after the download but before the stop, so their journals hold one event.
    // For a downgrade the limit is the release the schema came with, 0.1.0: 0.0.9 is refused,
    // while 0.1.0 itself goes on to the install.
    const Case cases[] = {
        {"nothing offered", std::nullopt, {}, false, "", Ends::quietly, "", {"download"}},
        {"nothing on the channel",
         std::nullopt,
         {.downgrade = true, .channel = "osx-v0.0.1"},
         false,
         "",
         Ends::quietly,
         "",
         {"download downgrade osx-v0.0.1"}},
        {"a switch below the schema's release",
         "0.0.9",
         {.downgrade = true, .channel = "osx-v0.0.9"},
         false,
         "",
         Ends::refused,
         "came with version 0.1.0",
         {"download downgrade osx-v0.0.9"}},
        {"a switch to a version that does not read",
         "nightly",
         {.downgrade = true},
         false,
         "",
         Ends::refused,
         "cannot be read",
         {"download downgrade"}},
        {"a database that cannot be copied",
         "9.0.0",
         {},
         true,
         "",
         Ends::refused,
         "could not be backed up",
         {"download"}},
        {"a framework that returns",
         "9.0.0",
         {},
         false,
         "",
         Ends::exited,
         "returned without restarting",
         {"download", "stop (1 copy)", "apply", "exit 1"}},
        {"a framework that fails",
         "0.1.0",
         {.downgrade = true, .channel = "osx-v0.1.0"},
         false,
         "signature mismatch",
         Ends::exited,
         "signature mismatch",
         {"download downgrade osx-v0.1.0", "stop (1 copy)", "apply", "exit 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const QString folder = QString::fromStdString(dir.file("data"));
        QDir().mkpath(folder);
        const std::string file = dir.file("data/kelmor_pos.db");
        auto database =
            std::make_shared<db::AppDatabase>([file] { return file; }, db::appSchemaHooks());
        // A finished query guarantees that the database is open before its folder may be moved
        // away.
        runTask(database->run([](db::Db& c) { return c.userVersion(); }));
        // Counts backup files by name, leaving out the database itself.
        auto copies = [folder] {
            return QDir(folder).entryList({"kelmor_pos-backup-*.db"}).size();
        };
        if (c.folderGone) {
            // The open file keeps working, but no file can be made beside it any more.
            ASSERT_TRUE(QDir().rename(folder, folder + "-moved"));
            // A plain file now takes the folder's name, so the folder cannot simply be created
            // again for the copy.
            QFile blocker(folder);
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }

        auto journal = std::make_shared<Journal>();
        ReleaseInstallParts parts;
        parts.port = std::make_shared<ScriptedPort>(journal, c.offered, c.installFailure);
        parts.database = database;
        // The copies are counted at the moment of the stop, so "stop (1 copy)" proves that the
        // backup was already there. The captures live in the closure and not in the coroutine, so
        // the closure must outlast the task it returns.
        parts.stopServer = [journal, database, copies]() -> QCoro::Task<void> {
            journal->note("stop (" + std::to_string(copies()) + " copy)");
            co_await database->close();
        };
        // Unlike a real exit this one returns, so installRelease runs on and its exception reaches
        // the test after "exit 1" is noted.
        parts.exit = [journal](int code) { journal->note("exit " + std::to_string(code)); };

        Ends ended = Ends::quietly;
        std::string text;
        // The refusal is caught ahead of the general handler, which would otherwise count it as an
        // exit.
        try {
            runTask(installRelease(std::move(parts), c.request));
        } catch (const UpdateInstallRefused& e) {
            ended = Ends::refused;
            text = e.what();
        } catch (const std::exception& e) {
            ended = Ends::exited;
            text = e.what();
        }
        EXPECT_EQ(ended, c.ends) << text;
        // An empty refusal is found in any text, so the quiet cases pass here and rest on the
        // other checks.
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
        EXPECT_EQ(journal->events, c.events);
        if (c.ends != Ends::exited) {
            // Nothing was stopped: the database still answers, and no copy was left behind.
            EXPECT_FALSE(database->isClosed());
            // With the folder moved, its old path is a plain file and a count there would prove
            // nothing.
            if (!c.folderGone) EXPECT_EQ(copies(), 0);
        }
        // The cases that reached stopServer have closed it already; the others close it here,
        // before the temporary folder goes.
        if (!database->isClosed()) runTask(database->close());
    }
}

}  // namespace
}  // namespace kelmor
