// Closing the window asks before it stops the server: no keeps the window and the server, yes
// stops once, and a close while the stop runs asks nothing more.
#include "server/ui/close_question.h"

#include "server/l10n/server_localizations.h"
#include "tests/support/event_loop.h"

#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <gtest/gtest.h>

namespace kelmor::ui {
namespace {

using test::spinUntil;

QDialog* openStopQuestion(QWidget* window) {
    QDialog* question = nullptr;
    spinUntil([&] {
        question = window->findChild<QDialog*>("askYesNo");
        return question && question->isVisible();
    });
    return question && question->isVisible() ? question : nullptr;
}

TEST(WindowCloseQuestion, AsksWithTheStopQuestionAndStopsOnlyOnYes) {
    QMainWindow window;
    window.show();
    int stops = 0;
    auto texts = []() -> const ServerLocalizations& {
        static const ServerLocalizationsUz uz;
        return uz;
    };
    auto* question = new CloseQuestion(&window, texts, [&stops] { ++stops; });

    EXPECT_FALSE(window.close());
    QDialog* dialog = openStopQuestion(&window);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Serverni to'xtatasizmi?");
    EXPECT_EQ(dialog->findChild<QPushButton*>("yes")->text(), "Serverni to'xtatish");
    EXPECT_EQ(dialog->findChild<QPushButton*>("no")->text(), "Bekor qilish");
    // A second close while asking opens no second question.
    EXPECT_FALSE(window.close());
    EXPECT_EQ(window.findChildren<QDialog*>("askYesNo").size(), 1);
    dialog->findChild<QPushButton*>("no")->click();
    ASSERT_TRUE(spinUntil([&] { return !question->asking(); }));
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(window.isVisible());

    EXPECT_FALSE(window.close());
    dialog = openStopQuestion(&window);
    ASSERT_TRUE(dialog);
    // Dismissing the question answers no.
    dialog->reject();
    ASSERT_TRUE(spinUntil([&] { return !question->asking(); }));
    EXPECT_EQ(stops, 0);

    EXPECT_FALSE(window.close());
    dialog = openStopQuestion(&window);
    ASSERT_TRUE(dialog);
    dialog->findChild<QPushButton*>("yes")->click();
    ASSERT_TRUE(spinUntil([&] { return stops == 1; }));
    EXPECT_TRUE(question->stopping());
    // The stop runs and ends the process; the window stays meanwhile and asks nothing more.
    EXPECT_FALSE(window.close());
    test::spinFor(50);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(window.isVisible());
}

}  // namespace
}  // namespace kelmor::ui
