// The two places of the window that start a wipe: the app bar's sign-out and the clear-data
// card. Each asks first; "no" does nothing, "yes" runs the guarded action; a failure reaches the
// operator with its secrets hidden; the sign-out rebuilds the session only after a logout.
#include "platform/in_memory_preferences.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/clear_data_card.h"
#include "server/ui/close_question.h"
#include "server/ui/fiscal_cards.h"
#include "server/ui/monitor_window.h"
#include "server/ui/server_control_card.h"
#include "server/ui/status_app_bar.h"
#include "tests/support/event_loop.h"
#include "tests/support/screenshot.h"
#include "ui_kit/section_views.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace kelmor::ui {
namespace {

using test::spinUntil;

// The controller as the window sees it: counts the calls, fails with a given text.
struct CountingWipes {
    int logouts = 0;
    int clears = 0;
    std::string failure;  // raised by every call when set

    // The counter comes in by reference, so one body serves both actions. It is raised before the
    // throw, which is why a failed wipe still counts as one call. The throw stays inside the task
    // and surfaces where the task is awaited.
    QCoro::Task<std::string> run(int& counter) {
        ++counter;
        if (!failure.empty()) throw std::runtime_error(failure);
        co_return std::string();
    }
    // The two wipe lambdas hold `this`, so the CountingWipes must stay where it is and outlive
    // every widget that received its actions.
    DangerousActions actions() {
        DangerousActions a;
        a.fullLogout = [this](bool) { return run(logouts); };
        a.clearLocalData = [this](bool) { return run(clears); };
        a.branchName = [] { return std::string(); };
        a.texts = []() -> const ServerLocalizations& {
            // The function returns a reference, so the object has to be static to live past the
            // call.
            static const ServerLocalizationsEn en;
            return en;
        };
        return a;
    }
};

// Answers the open yes/no question of `window`.
bool answer(QWidget* window, bool yes) {
    QDialog* question = nullptr;
    if (!spinUntil([&] {
            question = window->findChild<QDialog*>("askYesNo");
            return question && question->isVisible();
        }))
        return false;
    question->findChild<QPushButton*>(yes ? "yes" : "no")->click();
    return true;
}

// Without a notice the result is a null QString, which compares equal to "", so a case can expect
// "" to mean that nothing was announced.
QString noticeOf(QWidget* window) {
    auto* notice = window->findChild<QLabel*>("Notice");
    return notice ? notice->text() : QString();
}

// One row serves both the card and the app bar. An empty `failure` means the action succeeds,
// `expected` is what the awaited call returns, and `calls` is how often the action ran. In the
// failing row the action runs once and the call still returns false.
struct DangerCase {
    const char* name;
    bool yes;
    const char* failure;
    bool expected;
    int calls;
};
const DangerCase kDangerCases[] = {
    {"no", false, "", false, 0},
    {"yes", true, "", true, 1},
    {"yes, the database fails", true, "cannot write: password=hunter2 token: abc", false, 1},
};

TEST(WindowClearDataCard, AsksThenClearsAndShowsHowItWent) {
    for (const DangerCase& c : kDangerCases) {
        SCOPED_TRACE(c.name);
        CountingWipes wipes{.failure = c.failure};
        // Declared after `wipes`, so it is destroyed first, together with the card it owns, while
        // the lambdas still point at a live counter. A new window for each row also keeps an
        // earlier notice or question out of the search.
        QWidget window;
        window.resize(720, 480);
        auto* card = new ClearDataCard(wipes.actions(), &window);
        card->resize(680, 200);
        window.show();
        EXPECT_EQ(card->card()->title(), "Clear local data");
        EXPECT_EQ(card->clearButton()->text(), "Clear");
        // Stays empty until the coroutine ends, which tells "not finished yet" apart from an
        // answer of false.
        std::optional<bool> result;
        // The lambda is kept in a named variable because its coroutine reads the captures from the
        // lambda object after each suspension; a temporary would be gone by then.
        auto press = [&]() -> QCoro::Task<void> { result = co_await card->confirmAndClear(); };
        // A QCoro task starts at once and runs to its first suspension, so the question can be
        // answered while `task` is still pending.
        auto task = press();
        ASSERT_TRUE(answer(&window, c.yes));
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, c.expected);
        EXPECT_EQ(wipes.clears, c.calls);
        EXPECT_EQ(wipes.logouts, 0);
        // Holds for all three rows: after a refusal, a success or a failure the operator can press
        // the button again.
        EXPECT_TRUE(card->clearButton()->isEnabled());
        if (std::string(c.failure).empty()) {
            EXPECT_TRUE(card->errorBadge()->isHidden());
        } else {
            EXPECT_FALSE(card->errorBadge()->isHidden());
            EXPECT_EQ(card->errorBadge()->text(), "cannot write: password=*** token: ***");
        }
        // Only the success row expects a notice. A failed clear is told by the badge on the card,
        // so here the notice stays empty just as it does after "no".
        EXPECT_EQ(noticeOf(&window),
                  c.expected ? "Local data cleared — reference data is being pulled from the cloud"
                             : "");
    }
}

TEST(WindowClearDataCard, ACardGoneWhileTheQuestionIsOpenClearsNothing) {
    CountingWipes wipes;
    QWidget window;
    auto* card = new ClearDataCard(wipes.actions(), &window);
    window.show();
    std::optional<bool> result;
    auto press = [&]() -> QCoro::Task<void> { result = co_await card->confirmAndClear(); };
    auto task = press();
    // Found by hand instead of through answer(), because the card has to be deleted between the
    // opening of the question and the click.
    QDialog* question = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (question = window.findChild<QDialog*>("askYesNo")); }));
    // The coroutine is suspended inside confirmAndClear() at this moment. The question is used
    // again on the next line, so it must belong to something other than the card.
    delete card;
    // The answer is "yes" on purpose: with "no" the false result and the zero count would prove
    // nothing about the missing card.
    question->findChild<QPushButton*>("yes")->click();
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(wipes.clears, 0);
}

TEST(WindowAppBar, SignOutAsksThenLogsOutAndRebuildsTheSessionOnlyAfterALogout) {
    for (const DangerCase& c : kDangerCases) {
        SCOPED_TRACE(c.name);
        CountingWipes wipes{.failure = c.failure};
        int rebuilt = 0;
        QWidget window;
        window.resize(720, 300);
        auto* bar = new StatusAppBar(
            wipes.actions(), [&] { ++rebuilt; }, &window);
        bar->resize(720, 52);
        window.show();
        EXPECT_EQ(bar->logoutButton()->toolTip(), "Logout");
        std::optional<bool> result;
        auto press = [&]() -> QCoro::Task<void> { result = co_await bar->signOut(); };
        auto task = press();
        ASSERT_TRUE(answer(&window, c.yes));
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, c.expected);
        EXPECT_EQ(wipes.logouts, c.calls);
        EXPECT_EQ(wipes.clears, 0);
        // The failing row is the telling one: the logout was called once, yet the session is not
        // rebuilt, since `expected` is false.
        EXPECT_EQ(rebuilt, c.expected ? 1 : 0);
        if (!std::string(c.failure).empty()) {
            // Unlike the clear-data card, the app bar reports its failure through the window's
            // notice, with the password and the token masked.
            EXPECT_EQ(noticeOf(&window), "cannot write: password=*** token: ***");
        }
    }
}

TEST(WindowAppBar, TheWindowOffersBothActionsWhenGivenThem) {
    CountingWipes wipes;
    auto prefs = std::make_shared<InMemoryPreferences>();
    auto locales = std::make_shared<LocaleController>(
        [prefs]() -> QCoro::Task<std::shared_ptr<Preferences>> { co_return prefs; });
    // Runs the loading of the locale to its end before the window is built on it.
    test::runTask(locales->loaded());
    QWidget host;
    MonitorWindow* window = installMonitorWindow(
        &host,
        MonitorSources{.locale = locales, .appVersion = "1.4.0", .dangerous = wipes.actions()});
    host.resize(960, 640);
    host.show();
    // Both live in the settings.
    window->selectEntry(RailEntry::Settings);
    ASSERT_NE(window->appBar(), nullptr);
    ASSERT_NE(window->clearDataCard(), nullptr);
    EXPECT_TRUE(window->appBar()->logoutButton()->isVisible());
    EXPECT_TRUE(window->clearDataCard()->clearButton()->isVisible());
    test::saveScreenshot(&host, "monitor_window");

    // Without the actions the sign-out button exists but is hidden, while the clear-data card is
    // not created at all. This window is never shown, so isVisible() would be false in any case;
    // isHidden() tells that the button itself was hidden.
    MonitorWindow bare(MonitorSources{});
    bare.selectEntry(RailEntry::Settings);
    EXPECT_TRUE(bare.appBar()->logoutButton()->isHidden());
    EXPECT_EQ(bare.clearDataCard(), nullptr);
}

// Enter pressed in passing (a till's habit) never stops the server, wipes, signs out or sends a
// fiscal sale again: on each of these questions the safe answer is the default and the
// destructive one is drawn red.
TEST(WindowDangerousQuestions, EnterAnswersNoAndTheDestructiveAnswerIsRed) {
    CountingWipes wipes;
    int stops = 0;
    int requeues = 0;
    auto texts = []() -> const ServerLocalizations& {
        static const ServerLocalizationsUz uz;
        return uz;
    };
    QWidget host;
    host.resize(900, 700);
    auto* column = new QVBoxLayout(&host);
    // Created without a parent; adding it to the layout hands it to `host`, as with the other
    // cards below. That is why a search from `host` can reach what they open.
    auto* clear = new ClearDataCard(wipes.actions());
    clear->setSignedIn(true);
    column->addWidget(clear);
    auto* bar = new StatusAppBar(wipes.actions(), [] {});
    bar->setSignedIn(true);
    column->addWidget(bar);
    auto* control = new ServerControlCard([&stops]() -> QCoro::Task<void> {
        ++stops;
        co_return;
    });
    control->retext(texts());
    column->addWidget(control);
    Held<Face<FiscalOutboxStats>> stats(Face<FiscalOutboxStats>::of({0, 1, 0, 1}));
    FiscalCardsSources fiscal;
    fiscal.stats = stats.watch();
    fiscal.inDoubtPayments = []() -> QCoro::Task<std::vector<std::string>> {
        co_return std::vector<std::string>{"pay-7"};
    };
    fiscal.requeueInDoubt = [&requeues](std::vector<std::string>) -> QCoro::Task<std::int64_t> {
        ++requeues;
        co_return 1;
    };
    auto* outbox = new FiscalOutboxCard(fiscal);
    column->addWidget(outbox);
    // Owned by `host`, so no pointer is kept. It shares `stops` with the server card, which is
    // harmless because both cases expect the count to remain zero.
    new CloseQuestion(&host, texts, [&stops] { ++stops; });
    host.show();
    // The outbox card gets its data through coroutines, so the test waits until it has at least
    // one button before asking anything.
    ASSERT_TRUE(spinUntil([&] { return !outbox->findChildren<QPushButton*>().isEmpty(); }));

    struct Case {
        const char* name;
        // Returns nothing: the task is dropped, and a QCoro coroutine runs on without it. The
        // outcome is therefore read from `done`, not from a result.
        std::function<void()> ask;
        std::function<int()> done;  // how often the destructive action ran
    };
    const Case cases[] = {
        {"clear the local data", [&] { clear->confirmAndClear(); }, [&] { return wipes.clears; }},
        {"sign out", [&] { bar->signOut(); }, [&] { return wipes.logouts; }},
        {"stop the server", [&] { control->confirmAndStop(); }, [&] { return stops; }},
        {"close the window", [&] { host.close(); }, [&] { return stops; }},
        {"send an in-doubt sale again", [&] { outbox->confirmAndRequeue(); },
         [&] { return requeues; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.ask();
        QDialog* question = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            question = host.findChild<QDialog*>("askYesNo");
            return question && question->isVisible();
        }));
        auto* yes = question->findChild<QPushButton*>("yes");
        EXPECT_TRUE(question->findChild<QPushButton*>("no")->isDefault());
        EXPECT_FALSE(yes->isDefault());
        // At least half of what the yes button draws is red.
        const QImage drawn = yes->grab().toImage();
        int red = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                const QColor px = drawn.pixelColor(x, y);
                // Strong red with weak green and blue: (200, 40, 40) counts, while white and a
                // grey of (160, 160, 160) fail on green.
                if (px.red() > 150 && px.green() < 110 && px.blue() < 110) ++red;
            }
        // Doubling the count avoids a division: a button of 80 by 30 has 2400 pixels and needs
        // 1200 red ones.
        EXPECT_GE(red * 2, drawn.width() * drawn.height());
        // Sent to the dialog itself, since QDialog is what turns Enter into a click on its default
        // button.
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(question, &enter);
        // The question must be gone before the next round, or that round would find this one
        // instead of its own.
        ASSERT_TRUE(spinUntil([&] { return !host.findChild<QDialog*>("askYesNo"); }));
        // Gives a wrongly started action time to run, so that the zero below is not merely read
        // too early.
        test::spinFor(30);
        EXPECT_EQ(c.done(), 0);
    }
}

}  // namespace
}  // namespace kelmor::ui
