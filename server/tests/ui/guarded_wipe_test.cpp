// The guarded wipes as the window runs them: the block dialog and its bullets, cancel, the typed
// confirmation, a screen gone before the refusal; and once through the composition root with a
// real database, where forcing leaves a backup that SQLite reads as sound.
#include "server/ui/guarded_actions.h"

#include "server/ui/clear_data_card.h"

#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/l10n/server_localizations.h"
#include "tests/support/event_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <map>
#include <optional>

namespace kelmor::ui {
namespace {

using test::runTask;
using test::spinUntil;

// The fake answers this path as plain text and creates no file there. The notice test compares the
// last line of a forced clear's notice with it.
const char* const kForcedWipeBackup = "/data/kelmor_pos-backup-20260105-093000.db";

// A controller that refuses with a given report until forced, and records each call; a forced
// wipe answers the backup it took.
struct RefusingWipes {
    // A default report blocks nothing, so a test that sets no counts gets a wipe that succeeds on
    // the first, unforced call.
    LogoutSafetyReport report;
    // Refused attempts are recorded too, so one refusal followed by a forced wipe reads as
    // {action, false}, {action, true}.
    std::vector<std::pair<std::string, bool>> calls;  // action, force

    // The coroutine uses this object's members, so the struct must outlive the task. The action is
    // taken by value, which gives the coroutine its own copy.
    QCoro::Task<std::string> call(std::string action, bool force) {
        calls.emplace_back(action, force);
        // A throw inside a coroutine is kept in its task and comes out where the task is awaited,
        // so the code under test meets the refusal at its co_await. The call is recorded above
        // this line so that refusals count as well.
        if (!force && report.blocks()) throw LogoutBlockedException(report);
        co_return force ? std::string(kForcedWipeBackup) : std::string();
    }
    // The callbacks hold a pointer to this struct, so it has to live as long as the actions are
    // used. An empty branch makes the dialog ask for the fixed confirmation word instead of a
    // name. The cloud check is left unset here, and the notice test fills it in.
    DangerousActions actions(std::string branch = "") {
        DangerousActions a;
        a.fullLogout = [this](bool force) { return call("fullLogout", force); };
        a.clearLocalData = [this](bool force) { return call("clearLocalData", force); };
        a.branchName = [branch] { return branch; };
        a.texts = []() -> const ServerLocalizations& {
            // The callback returns a reference, so the texts are static and outlive the call.
            static const ServerLocalizationsUz uz;
            return uz;
        };
        return a;
    }
};

// The dialog is opened by a coroutine, so the event loop has to run before it can be found. It is
// looked up among the screen's children, so it must be parented to that screen. When no dialog was
// found the result is null, which callers check before they use it.
BlockedDialog* openBlockedDialog(QWidget* screen) {
    BlockedDialog* dialog = nullptr;
    spinUntil([&] {
        dialog = screen->findChild<BlockedDialog*>();
        return dialog && dialog->isVisible();
    });
    return dialog;
}

// Each case starts the guarded clear, which waits at the dialog. The test then plays the operator
// and runs the event loop until the coroutine has stored its answer.
TEST(GuardedWipeDialog, ShowsTheBlockersAndWipesOnlyAfterTheTypedConfirmation) {
    struct Case {
        const char* name;
        const char* typed;  // typed into the confirmation field
        const char* press;  // "cancel", "force", "escape"
        bool forceEnabled;  // the force button once typed
        bool expected;
    };
    // The branch is "Chilonzor 7", so "Chilonzo" is a beginning of the right name and must still
    // leave the button disabled. Only the full name enables it and leads to a wipe.
    const Case cases[] = {
        {"cancel", "", "cancel", false, false},
        {"escape", "", "escape", false, false},
        {"force without the word", "", "force", false, false},
        {"force with a wrong word", "Chilonzo", "force", false, false},
        {"force with the branch name", "Chilonzor 7", "force", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two counts are above zero and give two bullets, while the dead letters and open orders
        // at zero give none. The log line checked further down names all four.
        RefusingWipes wipes{.report = {.pendingOutbox = 3, .openShifts = 1}};
        test::LogCapture log("guarded_actions");
        QWidget screen;
        screen.resize(640, 480);
        screen.show();
        // Empty means the coroutine is still waiting, while false means it ended without a wipe. A
        // plain bool could not tell the two apart.
        std::optional<bool> result;
        // The captures live in the lambda object and not in the coroutine's own frame, so the
        // lambda must stay in scope until the coroutine has finished.
        auto run = [&]() -> QCoro::Task<void> {
            result = co_await performGuardedClearLocalData(&screen, wipes.actions("Chilonzor 7"));
        };
        auto task = run();
        BlockedDialog* dialog = openBlockedDialog(&screen);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Tozalash bloklandi");
        EXPECT_EQ(dialog->bullets(), (QStringList{"sync kutayotgan yozuv: 3", "ochiq smena: 1"}));
        EXPECT_EQ(dialog->forceButton()->text(), "Baribir tozalash (ma'lumot yo'qoladi)");
        dialog->confirmation()->setText(c.typed);
        EXPECT_EQ(dialog->forceButton()->isEnabled(), c.forceEnabled);
        if (c.forceEnabled) test::saveScreenshot(dialog, "guarded_clear_dialog");
        if (std::string(c.press) == "cancel") dialog->cancelButton()->click();
        if (std::string(c.press) == "force") dialog->forceButton()->click();
        // Escape in a QDialog ends in reject(), so calling it stands for the key press.
        if (std::string(c.press) == "escape") dialog->reject();
        if (!c.expected && std::string(c.press) == "force") {
            // A disabled button does nothing: the dialog stays until it is cancelled.
            QApplication::processEvents();
            EXPECT_FALSE(result.has_value());
            dialog->cancelButton()->click();
        }
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, c.expected);
        using Calls = std::vector<std::pair<std::string, bool>>;
        // The unforced attempt comes first in every case, and a cancelled dialog adds no second
        // call. The forced call appears only after the confirmation was accepted.
        EXPECT_EQ(wipes.calls, c.expected
                                   ? (Calls{{"clearLocalData", false}, {"clearLocalData", true}})
                                   : (Calls{{"clearLocalData", false}}));
        // Only a forced wipe is logged, with all four counts.
        const std::vector<std::string> severe = log.messages(LogLevel::Severe);
        if (c.expected) {
            // This check stops the test on a mismatch, because front() on an empty list is
            // undefined.
            ASSERT_EQ(severe.size(), 1u);
            for (const char* count : {"sync kutayotgan yozuv: 3", "yetkazilmagan (dead-letter): 0",
                                      "ochiq hisob: 0", "ochiq smena: 1"})
                EXPECT_NE(severe.front().find(count), std::string::npos) << severe.front();
        } else {
            EXPECT_TRUE(severe.empty());
        }
    }
}

// With the default report the first call is not refused, so a single unforced call is the whole
// wipe. The screen is never shown, since nothing has to be asked on it.
TEST(GuardedWipeDialog, NothingBlocksSoTheWipeRunsAtOnceWithoutADialog) {
    RefusingWipes wipes;
    QWidget screen;
    EXPECT_TRUE(runTask(performGuardedFullLogout(&screen, wipes.actions())));
    EXPECT_EQ(screen.findChild<BlockedDialog*>(), nullptr);
    EXPECT_EQ(wipes.calls, (std::vector<std::pair<std::string, bool>>{{"fullLogout", false}}));
}

TEST(GuardedWipeDialog, WithoutABranchTheWordIsOchirishAndLogoutTextsAreShown) {
    // Only the dead letters are above zero, so the dialog has a single bullet, and the missing
    // branch name turns the expected text into OCHIRISH.
    RefusingWipes wipes{.report = {.deadLetters = 2}};
    QWidget screen;
    screen.show();
    std::optional<bool> result;
    auto run = [&]() -> QCoro::Task<void> {
        result = co_await performGuardedFullLogout(&screen, wipes.actions());
    };
    auto task = run();
    BlockedDialog* dialog = openBlockedDialog(&screen);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Chiqish bloklandi");
    EXPECT_EQ(dialog->bullets(), QStringList{"yetkazilmagan (dead-letter): 2"});
    dialog->confirmation()->setText("OCHIRISH");
    dialog->forceButton()->click();
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
}

TEST(GuardedWipeDialog, AScreenGoneBeforeTheRefusalShowsNothingAndWipesNothing) {
    RefusingWipes wipes{.report = {.activeOrders = 1}};
    auto* screen = new QWidget;
    // QPointer turns null when its widget is deleted, so the guarded clear starts with a context
    // that is already gone.
    QPointer<QWidget> context(screen);
    delete screen;
    EXPECT_FALSE(runTask(performGuardedClearLocalData(context, wipes.actions())));
    // The unforced attempt is still made and refused. With no screen left to ask on, no forced
    // call follows.
    EXPECT_EQ(wipes.calls.size(), 1u);
    // A dialog without a parent would be a top-level widget, and there is no screen left to search
    // under, so the whole application is looked through.
    for (QWidget* shown : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<BlockedDialog*>(shown), nullptr);
}

TEST(GuardedWipeDialog, AScreenClosedWhileTheDialogIsOpenForcesNothing) {
    RefusingWipes wipes{.report = {.pendingOutbox = 1}};
    auto* screen = new QWidget;
    screen->show();
    std::optional<bool> result;
    auto run = [&]() -> QCoro::Task<void> {
        result = co_await performGuardedClearLocalData(screen, wipes.actions());
    };
    auto task = run();
    ASSERT_NE(openBlockedDialog(screen), nullptr);
    // The coroutine is waiting on the dialog at this point. It has to resume with false instead of
    // hanging, and the call count of one shows that losing the dialog is not taken as consent.
    delete screen;  // takes the dialog with it
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(wipes.calls.size(), 1u);
}

// After a clear the operator learns what happens next: the pull that refills the branch (or,
// with the cloud away, that it waits for it) and, for a forced clear, the file that now holds
// what was deleted.
TEST(GuardedWipeNotice, AClearSaysWhereTheBackupIsAndWhetherThePullWaitsForTheCloud) {
    struct Case {
        const char* name;
        bool blocked;  // the clear is refused until forced
        bool reachable;
        const char* first;  // the notice's first line
        bool namesBackup;
    };
    const char* const pulling = "Lokal ma'lumot tozalandi — spravochnik bulutdan qayta tortilmoqda";
    const char* const waiting =
        "Lokal ma'lumot tozalandi — cloud bilan aloqa yo'q: spravochnik aloqa qaytgach avtomatik "
        "tortiladi";
    const Case cases[] = {
        {"nothing held, cloud up", false, true, pulling, false},
        {"nothing held, cloud away", false, false, waiting, false},
        {"forced, cloud up", true, true, pulling, true},
        {"forced, cloud away", true, false, waiting, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake for each case keeps the default report, so the cases that are not blocked
        // go straight from the yes/no question to the notice.
        RefusingWipes wipes;
        if (c.blocked) wipes.report = {.pendingOutbox = 2};
        DangerousActions actions = wipes.actions();
        actions.cloudReachable = [&c] { return c.reachable; };
        QWidget window;
        window.resize(800, 500);
        // The window is the card's parent and deletes it, and the question, the block dialog and
        // the notice are all looked up under that window.
        auto* card = new ClearDataCard(actions, &window);
        card->setSignedIn(true);
        window.show();
        std::optional<bool> cleared;
        auto run = [&]() -> QCoro::Task<void> { cleared = co_await card->confirmAndClear(); };
        auto task = run();
        QDialog* question = nullptr;
        // The assignment inside the condition is intended: it keeps the found dialog for the next
        // line, and the wait ends once the pointer is not null. This ordinary question comes
        // before the block dialog, so a forced clear is confirmed twice.
        ASSERT_TRUE(spinUntil([&] { return (question = window.findChild<QDialog*>("askYesNo")); }));
        question->findChild<QPushButton*>("yes")->click();
        if (c.blocked) {
            BlockedDialog* dialog = openBlockedDialog(&window);
            ASSERT_NE(dialog, nullptr);
            // These actions carry no branch name, so the fixed word is what the dialog expects.
            dialog->confirmation()->setText(kWipeConfirmationWord);
            dialog->forceButton()->click();
        }
        ASSERT_TRUE(spinUntil([&] { return cleared.has_value(); }));
        EXPECT_TRUE(*cleared);
        auto* notice = window.findChild<QLabel*>("Notice");
        ASSERT_NE(notice, nullptr);
        // The first line tells how the pull stands, and a second one names the backup. An unforced
        // wipe answers an empty path and so leaves one line.
        const QStringList lines = notice->text().split('\n');
        EXPECT_EQ(lines.front(), c.first);
        EXPECT_EQ(lines.size(), c.namesBackup ? 2 : 1);
        if (c.namesBackup) {
            EXPECT_EQ(lines.back(), QStringLiteral("O'chirilgan ma'lumotning zaxira nusxasi: ") +
                                        kForcedWipeBackup);
        }
    }
}

// Reads the first column of the first row as text, or "<error>" when opening, preparing or
// stepping fails. Opening read-only matters: a missing file then counts as an error instead of
// being created as an empty database.
std::string sqliteText(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    std::string out = "<error>";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // Finalizing a null statement does nothing, so this also fits a failed prepare. It has to
        // come before the close, which refuses while a statement is open.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

TEST(GuardedWipeThroughTheWindowSources, AForcedClearBacksUpBesideTheDatabaseThenWipes) {
    // Declared first and so destroyed last, after the objects below that may still hold files in
    // the directory.
    test::TempDir dir;
    const std::string file = dir.file("kelmor_pos.db");
    auto prefs = std::make_shared<InMemoryPreferences>(
        std::map<std::string, PreferenceValue>{{config_keys::kHost, "127.0.0.1"},
                                               {config_keys::kPort, "0"},
                                               {config_keys::kBranchId, "b-1"}});
    // The test keeps its own share of the database, because the container that also holds it ends
    // with the inner block.
    auto database =
        std::make_shared<db::AppDatabase>([file] { return file; }, db::appSchemaHooks());
    std::string backup;
    {
        ServiceContainer container;
        usePlatformStores(container, prefs, std::make_shared<InMemorySecureStorage>());
        container.provide<db::AppDatabase>(databaseProvider(), database);
        // These two rows are what blocks the clear, and the same two must turn up in the backup:
        // the bullet says 2 here and the count in the copy is "2" at the end.
        runTask(database->run([](db::Db& c) {
            db::OutboxDao().enqueue(c, "order", "o-1", "create", "{}");
            db::OutboxDao().enqueue(c, "order", "o-2", "create", "{}");
        }));
        MonitorSources sources = runTask(monitorSources(container));

        QWidget screen;
        screen.show();
        // The whole result is kept here, unlike in the tests above that reduce it to a bool,
        // because the backup path is compared with the file on disk.
        std::optional<GuardedWipeResult> result;
        auto run = [&]() -> QCoro::Task<void> {
            result = co_await performGuardedClearLocalData(&screen, sources.dangerous);
        };
        auto task = run();
        BlockedDialog* dialog = openBlockedDialog(&screen);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->bullets(), QStringList{"sync kutayotgan yozuv: 2"});
        dialog->confirmation()->setText("b-1");  // no cached branch list: the id is the name
        dialog->forceButton()->click();
        // A real backup and a real wipe run between the click and the result, so this wait is
        // given its own limit.
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, 10000));
        EXPECT_TRUE(result->done);
        backup = result->backup;
        // An equal default report means that all its counts are back to zero, so the wipe reached
        // the live database and did not just report success.
        EXPECT_EQ(runTask(checkLogoutSafety(*database)), LogoutSafetyReport{});
    }
    const QStringList copies =
        QDir(QString::fromStdString(dir.path())).entryList({"kelmor_pos-backup-*.db"});
    ASSERT_EQ(copies.size(), 1);
    // entryList gives bare file names, so the directory is put in front. The paths are then
    // compared in canonical form, which ignores differences in spelling such as symbolic links.
    const std::string copy = dir.path() + "/" + copies.front().toStdString();
    // The window is told which file holds what was wiped.
    EXPECT_EQ(QFileInfo(QString::fromStdString(backup)).canonicalFilePath(),
              QFileInfo(QString::fromStdString(copy)).canonicalFilePath());
    // SQLite answers this check with the single row "ok" when it finds no damage.
    EXPECT_EQ(sqliteText(copy, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sqliteText(copy, "SELECT count(*) FROM outbox_entries"), "2");
    if (!database->isClosed()) runTask(database->close());
}

// A matching id gives the cached name, here b-2 gives "Chilonzor 7". A list without that id falls
// back to the id itself, and no branch or no config gives an empty string, the case in which the
// dialog asks for the fixed word.
TEST(GuardedWipeThroughTheWindowSources, TheBranchNameComesFromTheCachedList) {
    ServerConfig config;
    config.branchId = "b-2";
    const OrderedJson branches = OrderedJson::parse(
        R"([{"id":"b-1","name":"Yunusobod"},{"id":"b-2","name":"Chilonzor 7"}])");
    EXPECT_EQ(selectedBranchName(&config, &branches), "Chilonzor 7");
    const OrderedJson other = OrderedJson::parse(R"([{"id":"b-9","name":"X"}])");
    EXPECT_EQ(selectedBranchName(&config, &other), "b-2");
    config.branchId.reset();
    EXPECT_EQ(selectedBranchName(&config, &branches), "");
    EXPECT_EQ(selectedBranchName(nullptr, nullptr), "");
}

}  // namespace
}  // namespace kelmor::ui
