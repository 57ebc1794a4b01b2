// The updates section against a release feed on loopback, the real scheduler and the update
// framework of this platform, which refuses to install: the feed's versions are listed in its
// order, a check shows what it found, a switch asks first and reports the refusal, and nothing
// can start twice while one runs.
#include "server/ui/updates_section.h"

#include "platform/unsupported_update_framework.h"
#include "server/l10n/server_localizations.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/screenshot.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"
#include "updater/release_api.h"
#include "updater/release_check.h"
#include "updater/update_framework_adapter.h"
#include "updater/updater_scheduler.h"

#include <QCoroTimer>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace kelmor::ui {
namespace {

using test::FakeAnswer;
using test::FakeCloud;
using test::runTask;
using test::spinUntil;

constexpr const char* kUpdatesFeedPath = "/api/v1/public/updates/server/macos/versions";

// Its closures hold `this`, so a rig must stay where it was built and outlive the section. The
// tests ensure it by declaring the rig before the section, which is then destroyed first.
struct UpdatesRig {
    FakeCloud cloud;
    std::string running = "1.9.9";
    std::shared_ptr<ReleaseApi> api;
    std::shared_ptr<UpdaterScheduler> scheduler;
    // The adapter wraps the framework that refuses to install, so canInstall() is false and a
    // confirmed switch ends in a refusal, not a restart of the test process.
    std::shared_ptr<UpdaterPort> port =
        std::make_shared<UpdateFrameworkAdapter>(std::make_shared<UnsupportedUpdateFramework>());
    // Versions handed to switchTo, recorded before the port is asked: a cancelled question leaves
    // this empty, while a refused switch still leaves its entry.
    std::vector<std::string> switched;

    // The same answer is scripted four times, so the listing made on opening and a check made
    // later read the same feed. The running version goes to the release check as a closure, not a
    // value, so a test may change `running` after construction and the next check sees it.
    explicit UpdatesRig(FakeAnswer feed) {
        cloud.script("GET", kUpdatesFeedPath, {feed, feed, feed, feed});
        api = std::make_shared<ReleaseApi>(cloud.baseUrl());
        scheduler =
            std::make_shared<UpdaterScheduler>(makeReleaseCheck(api, [this] { return running; }));
    }

    // Scheduler and api are captured as shared pointers and stay alive as long as the section
    // keeps these closures; `running`, `switched` and `port` are reached through `this` and depend
    // on the rig's lifetime.
    UpdatesSources sources() {
        UpdatesSources s;
        s.texts = []() -> const ServerLocalizations& {
            static const ServerLocalizationsUz uz;
            return uz;
        };
        s.currentVersion = [this] { return running; };
        auto sch = scheduler;
        s.state = [sch]() -> std::optional<UpdaterState> { return sch->state(); };
        // The connection is bound to `context`, so Qt drops it when that object is destroyed and
        // `changed` is not called for a section that is gone.
        s.watchState = [sch](QObject* context, std::function<void()> changed) {
            QObject::connect(sch.get(), &UpdaterScheduler::stateChanged, context,
                             [changed] { changed(); });
        };
        auto feed = api;
        s.versions = [feed] { return feed->versions(); };
        s.checkNow = [sch] { return sch->tickOnce(); };
        // `version` is taken by value because the coroutine uses it across suspensions, where a
        // reference to the caller's string could dangle. Nothing is caught here: a refusal thrown
        // by the port leaves through the returned task, which is how the section gets a text to
        // show.
        s.switchTo = [this](std::string version) -> QCoro::Task<void> {
            switched.push_back(version);
            const std::string channel = rollbackChannel(version);
            QCoro::Task<std::optional<std::string>> downloading =
                port->checkAndDownload(true, channel);
            const std::optional<std::string> found = co_await std::move(downloading);
            // No version found on that channel ends the switch quietly, before applyAndRestart is
            // reached.
            if (!found) co_return;
            QCoro::Task<void> installing = port->applyAndRestart(true, channel);
            co_await std::move(installing);
        };
        return s;
    }
};

// The order is neither by version nor by text, so a list that sorted its entries would not match
// it. 1.10.0 is above 1.9.9 by number but below it as plain text, and the last entry has no
// publishedAt, which the listing must accept.
FakeAnswer threeReleases() {
    return FakeAnswer::json(200, R"([{"version":"1.2.0","publishedAt":"2024-01-05T10:00:00Z"},
                                     {"version":"1.10.0","publishedAt":"2024-06-01T10:00:00Z"},
                                     {"version":"1.9.9"}])");
}

// A missing label and a hidden one both give an empty string, so a test can wait for a notice by
// spinning until this is not empty.
QString updatesNotice(QWidget* window) {
    auto* notice = window->findChild<QLabel*>("Notice");
    return notice && notice->isVisible() ? notice->text() : QString();
}

TEST(WindowUpdates, ListsTheFeedAndACheckFindsTheNewerVersion) {
    UpdatesRig rig(threeReleases());
    UpdatesSection section(rig.sources());
    section.resize(820, 560);
    section.show();
    // The list is fetched asynchronously after the section is built; the buttons can be counted on
    // only once loading has ended.
    ASSERT_TRUE(spinUntil([&] { return section.versionsLoaded(); }));
    std::vector<QString> names;
    for (QPushButton* button : section.switchButtons())
        names.push_back(button->objectName());
    EXPECT_EQ(names, (std::vector<QString>{"switch_1.2.0", "switch_1.10.0", "switch_1.9.9"}));
    EXPECT_EQ(section.stateBadge()->text(), "Idle");

    // The rig runs 1.9.9 and the feed offers 1.10.0. Compared as text, "1.10.0" would sort below
    // "1.9.9" and nothing would be found, so "Ready to apply" also proves that the parts are
    // compared as numbers.
    runTask(section.checkNow());
    EXPECT_EQ(section.stateBadge()->text(), "Ready to apply");
    EXPECT_EQ(section.stateBadge()->colour(), palette::information());
    EXPECT_EQ(section.findChild<QLabel*>("updateReady")->text(), "Yangi versiya (1.10.0) tayyor");
    EXPECT_FALSE(section.isBusy());
    test::saveScreenshot(&section, "updates_section");
}

TEST(WindowUpdates, ASwitchAsksThenShowsThePlatformsRefusal) {
    UpdatesRig rig(threeReleases());
    UpdatesSection section(rig.sources());
    section.show();
    ASSERT_TRUE(spinUntil([&] { return section.versionsLoaded(); }));
    QPushButton* older = section.findChild<QPushButton*>("switch_1.2.0");
    ASSERT_NE(older, nullptr);

    // Cancelled: nothing happens.
    older->click();
    QDialog* question = nullptr;
    // The dialog is looked up from the top-level window and must be visible as well as present,
    // since a dialog already answered may still hang in the tree for a while.
    ASSERT_TRUE(spinUntil([&] {
        question = section.window()->findChild<QDialog*>("askYesNo");
        return question && question->isVisible();
    }));
    QString asked;
    for (QLabel* label : question->findChildren<QLabel*>())
        asked += label->text();
    EXPECT_TRUE(asked.contains("1.2.0 versiyasiga o'tilsinmi? Server qayta ishga tushadi."));
    EXPECT_TRUE(asked.contains("ulangan kassalarni vaqtincha uzadi"));
    question->findChild<QPushButton*>("no")->click();
    spinUntil([&] { return !question->isVisible(); });
    // One more round of events lets anything the answer might have started run first; otherwise an
    // empty `switched` would prove little.
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.switched.empty());
    EXPECT_FALSE(section.isBusy());

    older->click();
    ASSERT_TRUE(spinUntil([&] {
        question = section.window()->findChild<QDialog*>("askYesNo");
        return question && question->isVisible();
    }));
    question->findChild<QPushButton*>("yes")->click();
    // The refusal comes back through the switchTo coroutine, so the notice is waited for.
    // `switched` holds 1.2.0 by then although nothing was installed, because the rig records the
    // request first.
    ASSERT_TRUE(spinUntil([&] { return !updatesNotice(section.window()).isEmpty(); }));
    EXPECT_EQ(rig.switched, std::vector<std::string>{"1.2.0"});
    const QString notice = updatesNotice(section.window());
    EXPECT_TRUE(notice.startsWith("Versiyaga o'tib bo'lmadi: ")) << notice.toStdString();
    EXPECT_TRUE(notice.contains(UnsupportedUpdateFramework::kNotSupported));
    EXPECT_FALSE(section.isBusy());
}

TEST(WindowUpdates, WhileBusyEverySwitchAndTheCheckAreDisabled) {
    UpdatesRig rig(threeReleases());
    bool release = false;
    UpdatesSources slow = rig.sources();
    // Sleeping in short steps keeps the event loop turning while the check hangs, so the test can
    // look at the busy section for as long as it needs. Once `release` is set the check ends by
    // throwing, not by returning.
    slow.checkNow = [&release]() -> QCoro::Task<void> {
        while (!release)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        throw std::runtime_error("feed unreachable");
    };
    UpdatesSection section(slow);
    section.show();
    ASSERT_TRUE(spinUntil([&] { return section.versionsLoaded(); }));
    section.checkButton()->click();
    // No events are processed between the click and this line: the section has to turn busy within
    // the click itself, or a quick second press could start another run.
    ASSERT_TRUE(section.isBusy());
    EXPECT_FALSE(section.checkButton()->isEnabled());
    for (QPushButton* button : section.switchButtons())
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
    // A failing check ends in the section: logged, the buttons back.
    release = true;
    ASSERT_TRUE(spinUntil([&] { return !section.isBusy(); }));
    EXPECT_TRUE(section.checkButton()->isEnabled());
    for (QPushButton* button : section.switchButtons())
        EXPECT_TRUE(button->isEnabled());
}

TEST(WindowUpdates, AFeedThatFailsShowsTheBadgeAndAFailedCheckItsError) {
    UpdatesRig rig(FakeAnswer::json(503, "{}"));
    rig.running.clear();
    UpdatesSection section(rig.sources());
    section.show();
    // versionsLoaded() means that loading has ended, not that it succeeded; with a 503 it turns
    // true as well, and the failure badge stands where the switch buttons would be.
    ASSERT_TRUE(spinUntil([&] { return section.versionsLoaded(); }));
    EXPECT_NE(section.findChild<StatusBadge*>("versionsFailed"), nullptr);
    EXPECT_TRUE(section.switchButtons().empty());
    auto* current = section.findChildren<KvRow*>().front();
    // With an empty running version the first row shows an ellipsis in place of a blank value.
    EXPECT_EQ(current->valueView()->text(), "…");

    rig.running = "1.0.0";
    runTask(section.checkNow());
    EXPECT_EQ(section.stateBadge()->text(), "Error");
    auto* error = section.findChild<KvRow*>("updateError");
    EXPECT_TRUE(error->isVisibleTo(&section));
    EXPECT_TRUE(error->valueView()->text().contains("503"))
        << error->valueView()->text().toStdString();
}

// Where the platform cannot install (this one), nothing offers an install: no version has a
// switch button, and the section says how a release is installed instead.
TEST(WindowUpdates, WhereThePlatformCannotInstallNoSwitchIsOffered) {
    UpdatesRig rig(threeReleases());
    ASSERT_FALSE(rig.port->canInstall());
    UpdatesSources sources = rig.sources();
    // The other tests leave `installable` at its default, under which the switch buttons appear
    // even with this port. Here it takes the port's own answer, false, and that alone removes the
    // buttons and changes the text for a found version from "ready" to manual instructions.
    sources.installable = rig.port->canInstall();
    UpdatesSection section(sources);
    section.resize(820, 560);
    section.show();
    ASSERT_TRUE(spinUntil([&] { return section.versionsLoaded(); }));
    EXPECT_TRUE(section.switchButtons().empty());
    auto* manual = section.findChild<QLabel*>("updatesManual");
    ASSERT_NE(manual, nullptr);
    EXPECT_TRUE(manual->text().contains("qo'lda o'rnating")) << manual->text().toStdString();
    runTask(section.checkNow());
    EXPECT_EQ(section.findChild<QLabel*>("updateReady")->text(),
              "Yangi versiya (1.10.0) chiqdi. Bu tizimda server o'zini yangilay olmaydi: 1.10.0 "
              "relizini qo'lda o'rnating va serverni qayta ishga tushiring");
    test::saveScreenshot(&section, "updates_section_manual");
}

// A check the cloud refuses is told in the window's words; the feed's own words stay as detail.
TEST(WindowUpdates, ARefusedCheckIsToldInTheOperatorsWords) {
    UpdatesRig rig(FakeAnswer::json(401, R"({"title":"Unauthorized"})"));
    UpdatesSection section(rig.sources());
    section.show();
    runTask(section.checkNow());
    auto* error = section.findChild<KvRow*>("updateError");
    ASSERT_TRUE(error->isVisibleTo(&section));
    EXPECT_EQ(error->valueView()->text(),
              "Versiyalar ro'yxatini cloud'dan olib bo'lmadi (versions request failed: 401)");
}

TEST(WindowUpdates, BadgeTextsAndColoursByPhase) {
    struct Case {
        std::optional<UpdaterState> state;
        const char* text;
        QColor colour;
    };
    // A missing state reads as idle. Progress appears only in the downloading text, where 42 gives
    // "Downloading... 42%"; the error message "boom" stays out of the badge, which says just
    // "Error".
    const Case cases[] = {
        {std::nullopt, "Idle", palette::inactive()},
        {UpdaterState{UpdatePhase::checking}, "Checking...", palette::attention()},
        {UpdaterState{UpdatePhase::downloading, std::nullopt, 42}, "Downloading... 42%",
         palette::attention()},
        {UpdaterState{UpdatePhase::readyToApply, "2.0.0", 100}, "Ready to apply",
         palette::information()},
        {UpdaterState{UpdatePhase::error, std::nullopt, 0, "boom"}, "Error", palette::error()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(updateBadgeText(c.state), c.text);
        EXPECT_EQ(updateBadgeColour(c.state), c.colour);
    }
}

}  // namespace
}  // namespace kelmor::ui
