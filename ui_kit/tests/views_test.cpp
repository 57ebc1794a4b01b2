/*
 * Draws the kit's widgets and checks what comes out: rendered pixels, geometry, shown text and the
 * answers of dialogs. Most tests show a real window and wait until it is exposed, because sizes
 * are only meaningful once the layouts have run. The dialog tests start a coroutine that waits for
 * an answer, find the dialog by object name, act on it and then turn the event loop until the
 * answer lands in a local variable. The logo test collects Qt's log messages through a global
 * list. Widgets need a live QApplication before the first one is built.
 */
#include "tests/support/screenshot.h"
#include "ui_kit/app_version_overlay.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/logo.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

namespace kelmor::ui {
namespace {

// Global because a Qt message handler is a plain function and cannot carry a pointer to the test's
// own state. The logo test clears it before installing the handler.
QStringList gSvgWarnings;

void collectSvgWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtDebugMsg && QByteArray(context.category ? context.category : "").contains("svg"))
        gSvgWarnings << text;
    if (type != QtDebugMsg && text.contains("svg", Qt::CaseInsensitive)) gSvgWarnings << text;
}

// Stops at the first pixel with any alpha above 0, so a half-transparent pixel counts too. The
// image must be filled with transparent first, or leftover memory would count as drawing.
bool hasOpaquePixel(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) return true;
    return false;
}

TEST(KitLogo, WordmarkKeepsTheArtworksAspectAndEveryVariantDraws) {
    gSvgWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectSvgWarnings);
    for (auto variant : {KelmorWordmarkVariant::gradient, KelmorWordmarkVariant::white,
                         KelmorWordmarkVariant::dark}) {
        SCOPED_TRACE(toString(variant).toStdString());
        KelmorWordmark mark(20, variant);
        EXPECT_EQ(mark.height(), 20);
        // At a height of 20 this allows an aspect of 4.0 to 4.05, which leaves one pixel for
        // rounding the width.
        EXPECT_GE(mark.width(), 80);
        EXPECT_LE(mark.width(), 81);
        QImage image(mark.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        // DrawChildren without DrawWindowBackground keeps the window's background out of the
        // image; otherwise the pixel check would pass on a logo that draws nothing.
        mark.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        EXPECT_TRUE(hasOpaquePixel(image));
    }
    KelmorMark symbol(36);
    QImage image(symbol.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    symbol.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_TRUE(hasOpaquePixel(image));
    // Reached on each run because the checks above are EXPECT, which carry on after a failure. An
    // ASSERT up there would return early and leave the collecting handler installed for later
    // tests.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(gSvgWarnings.isEmpty()) << gSvgWarnings.join('\n').toStdString();
    EXPECT_EQ(toString(KelmorWordmarkVariant::white), "KelmorWordmarkVariant.white");
}

TEST(KitViews, LongBadgeTextIsCutWithAnEllipsis) {
    QWidget slot;
    auto* row = new QHBoxLayout(&slot);
    row->setContentsMargins(0, 0, 0, 0);
    // 200 wide letters cannot fit in 120 px, so the badge has to accept a width below that of its
    // full text. With the margins at zero, the slot's 120 px are all the badge can get.
    auto* badge = new StatusBadge(QString(200, QChar('w')), palette::attention());
    row->addWidget(badge);
    slot.setFixedWidth(120);
    slot.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&slot));
    EXPECT_LE(badge->width(), 120);
    EXPECT_TRUE(badge->shownText().endsWith(QChar(0x2026))) << badge->shownText().toStdString();
    EXPECT_LT(badge->shownText().size(), 200);
    test::saveScreenshot(&slot, "status_badge_elided");

    // A text that fits is drawn whole.
    badge->setText("JORIY");
    slot.setFixedWidth(400);
    // shownText() depends on the current width, so the pending layout work has to run before it is
    // read.
    QApplication::processEvents();
    EXPECT_EQ(badge->shownText(), "JORIY");
}

TEST(KitViews, EmptyValueRowKeepsItsLabelColumnAndOneLine) {
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    // The filled row is the yardstick: an empty value must neither shift the value column nor make
    // the row lower than one with text.
    auto* empty = new KvRow("Oxirgi sinxronlash", "");
    auto* filled = new KvRow("Filial", "Chilonzor");
    column->addWidget(empty);
    column->addWidget(filled);
    page.resize(500, 200);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(empty->labelView()->width(), KvRow::kLabelWidth);
    EXPECT_EQ(empty->valueView()->x(), filled->valueView()->x());
    EXPECT_EQ(empty->sizeHint().height(), filled->sizeHint().height());
    EXPECT_GT(empty->sizeHint().height(), 0);
    EXPECT_TRUE(empty->valueView()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST(KitViews, CardWithoutTrailingGivesTheTitleTheHeader) {
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    auto* card = new SectionCard("Server holati", QIcon(), new QLabel("body"));
    column->addWidget(card);
    page.resize(600, 300);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Inside the border: 20 px spacing on each side, then the 20 px icon and an 8 px gap.
    EXPECT_EQ(card->titleLabel()->width(), card->contentsRect().width() - 2 * 20 - 20 - 8);
    card->setTitle("Тил");
    EXPECT_EQ(card->title(), "Тил");
}

// One version text and the pill expected for it; nullopt means that no pill label exists at all,
// not an empty one.
struct OverlayCase {
    const char* version;
    std::optional<QString> pill;
};

TEST(KitOverlay, PillSitsBottomLeftAndLetsClicksThrough) {
    for (const OverlayCase& c :
         {OverlayCase{"1.4.0", QString("v1.4.0")}, OverlayCase{"", std::nullopt}}) {
        SCOPED_TRACE(c.version);
        QWidget window;
        window.resize(400, 300);
        auto* button = new QPushButton("under", &window);
        // Covers x 0 to 200 and y 250 to 300, the window's bottom left corner, so that the pill
        // lies over the button and a click on the pill has something to reach.
        button->setGeometry(0, 250, 200, 50);
        // Declared after the window, so it is destroyed first, while the window it was given still
        // exists.
        AppVersionOverlay overlay(&window);
        overlay.setVersion(c.version);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        if (!c.pill) {
            EXPECT_EQ(overlay.pill(), nullptr);
            continue;
        }
        QLabel* pill = overlay.pill();
        ASSERT_NE(pill, nullptr);
        EXPECT_EQ(pill->text(), *c.pill);
        EXPECT_EQ(pill->x(), 8);
        EXPECT_EQ(window.height() - (pill->y() + pill->height()), 8);
        ASSERT_TRUE(button->geometry().contains(pill->geometry().center()));

        QSignalSpy clicked(button, &QPushButton::clicked);
        const QPoint centre = pill->geometry().center();
        // childAt() passes over widgets that are transparent for mouse events, so it finds the
        // button only if the pill is marked that way.
        QWidget* target = window.childAt(centre);
        EXPECT_EQ(target, button);
        // Through the window system, so the application picks the widget under the pointer.
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, centre);
        EXPECT_EQ(clicked.count(), 1);
        test::saveScreenshot(&window, "version_overlay");

        // The pill follows the window's bottom edge.
        window.resize(500, 420);
        QApplication::processEvents();
        // In a window now 420 px high, the pill's lower edge has to be at 412.
        EXPECT_EQ(window.height() - (pill->y() + pill->height()), 8);
    }
}

TEST(KitDialogs, AskYesNoAnswersByButtonAndNoOnDismissal) {
    struct Case {
        const char* name;
        const char* press;  // "yes", "no", or "" to close the dialog otherwise
        bool destroyParent;
        bool expected;
    };
    for (const Case& c : {Case{"yes", "yes", false, true}, Case{"no", "no", false, false},
                          Case{"escape", "", false, false}, Case{"parent gone", "", true, false}}) {
        SCOPED_TRACE(c.name);
        // On the heap so that one case can delete it while the question is still open. That case
        // sets the pointer to null, which makes the delete at the end of the loop harmless.
        auto* parent = new QWidget;
        parent->show();
        std::optional<bool> answer;
        // The captures live in the lambda object, not in the coroutine, so the lambda keeps a name
        // here and outlives the wait.
        auto ask = [&]() -> QCoro::Task<void> {
            answer = co_await askYesNo(parent, "Savol", "Davom etilsinmi?", "Ha", "Yo'q");
        };
        // A QCoro task starts at once and runs up to its first real wait; the event pass after it
        // lets the dialog appear.
        auto task = ask();
        QApplication::processEvents();
        auto* dialog = parent->findChild<QDialog*>("askYesNo");
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        if (c.destroyParent) {
            delete parent;
            parent = nullptr;
        } else if (*c.press) {
            dialog->findChild<QPushButton*>(c.press)->click();
        } else {
            QTest::keyClick(dialog, Qt::Key_Escape);
        }
        // The coroutine may resume a few event passes after the dialog closes. Ten passes bound
        // the wait, so a lost answer fails the test instead of hanging it.
        for (int i = 0; i < 10 && !answer; ++i)
            QApplication::processEvents();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, c.expected);
        delete parent;
    }
}

// Whether at least half of what a button draws is red.
bool mostlyRed(const QImage& drawn) {
    int red = 0;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) {
            const QColor c = drawn.pixelColor(x, y);
            // Tells strong red from light or grey colours: (211, 47, 47) counts, while white fails
            // on its green and blue of 255.
            if (c.red() > 150 && c.green() < 110 && c.blue() < 110) ++red;
        }
    // Doubling the count avoids a rounded half: a 100 x 30 button needs 1500 red pixels of 3000.
    return red * 2 >= drawn.width() * drawn.height();
}

TEST(KitDialogs, EnterGivesTheSafeAnswerWhenTheYesIsDestructive) {
    struct Case {
        const char* name;
        YesKind kind;
        bool enterAnswers;  // what Enter answers
        bool redYes;
    };
    for (const Case& c : {Case{"plain", YesKind::plain, true, false},
                          Case{"destructive", YesKind::destructive, false, true}}) {
        SCOPED_TRACE(c.name);
        QWidget parent;
        parent.show();
        std::optional<bool> answer;
        auto ask = [&]() -> QCoro::Task<void> {
            answer = co_await askYesNo(&parent, "Savol", "Server to'xtatilsinmi?", "To'xtatish",
                                       "Bekor qilish", c.kind);
        };
        auto task = ask();
        QApplication::processEvents();
        auto* dialog = parent.findChild<QDialog*>("askYesNo");
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        auto* yes = dialog->findChild<QPushButton*>("yes");
        auto* no = dialog->findChild<QPushButton*>("no");
        EXPECT_EQ(no->isDefault(), !c.enterAnswers);
        // Red is read from what the button draws, not from how it was asked to be drawn.
        EXPECT_EQ(mostlyRed(yes->grab().toImage()), c.redYes);
        // QDialog turns Return into a click on its default button, so the answer shows which
        // button really was the default.
        QTest::keyClick(dialog, Qt::Key_Return);
        for (int i = 0; i < 10 && !answer; ++i)
            QApplication::processEvents();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, c.enterAnswers);
    }
}

// The design gives every size in logical pixels; drawn as typographic points they come out a
// third larger than the text around them.
TEST(KitViews, TextSizesAreLogicalPixels) {
    StatusBadge badge("Ishlayapti", palette::running());
    KvRow row("Device ID", "3f2a-77", true);
    QWidget window;
    AppVersionOverlay overlay(&window);
    overlay.setVersion("1.4.2");
    const QList<QLabel*> rowLabels = row.findChildren<QLabel*>();
    QLabel* value = nullptr;
    for (QLabel* label : rowLabels)
        if (label->text() == "3f2a-77") value = label;
    ASSERT_NE(value, nullptr);
    ASSERT_NE(overlay.pill(), nullptr);
    struct Case {
        const char* what;
        QFont font;
        int pixels;
    };
    for (const Case& c :
         {Case{"badge", badge.textFont(), 13}, Case{"monospace value", value->font(), 12},
          Case{"version pill", overlay.pill()->font(), 12}}) {
        SCOPED_TRACE(c.what);
        // QFontInfo reports the size of the font really used. A size of 12 set in points would
        // give 16 px at 96 DPI and fail here.
        EXPECT_EQ(QFontInfo(c.font).pixelSize(), c.pixels);
    }
}

TEST(KitDialogs, NoticeReplacesTheShownOneAndGoesByItself) {
    QWidget window;
    window.resize(400, 300);
    window.show();
    // A minute is far longer than the test runs, so this notice can vanish only by being replaced.
    // No events are processed before the check, so the second call has to delete it directly.
    QPointer<QLabel> first = showNotice(&window, "Saqlandi", 60000);
    QPointer<QLabel> second = showNotice(&window, "Yana saqlandi", 20);
    EXPECT_TRUE(first.isNull());
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(second->text(), "Yana saqlandi");
    // QPointer becomes null when the label is deleted, so this waits for deletion and not just for
    // hiding; 5 s is ample for a 20 ms notice.
    EXPECT_TRUE(QTest::qWaitFor([&] { return second.isNull(); }, 5000));
}

}  // namespace
}  // namespace kelmor::ui
