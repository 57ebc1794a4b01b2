// The receipt template editor in the window: preparation, the tabs and their rows (fiscal rows
// locked, hidden without tax integration), the fields that the state corrects, the layout at the
// 900-pixel step, the live preview, save and reset, and the three settings cards.
#include "server/ui/receipt_template_screen.h"

#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"
#include "platform/file_picker.h"
#include "platform/in_memory_preferences.h"
#include "printing/src/logo/footer_logo_notifier.h"
#include "printing/src/render/plain_text_renderer.h"
#include "printing/src/template/receipt_template_catalog.h"
#include "printing/src/template/receipt_template_store.h"
#include "tests/support/event_loop.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_dir.h"
#include "ui_kit/section_views.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kelmor::ui {
namespace {

using test::runTask;
using test::spinUntil;

// The arguments are taken by value, so they live in the coroutine frame while loading is
// suspended. The notifier is handed over only once the receipt template is loaded.
QCoro::Task<std::shared_ptr<ReceiptTemplateNotifier>>
editorStateOver(std::shared_ptr<PersistentReceiptTemplateStore> store, bool tax) {
    auto notifier = std::make_shared<ReceiptTemplateNotifier>(std::move(store));
    QCoro::Task<void> loading = notifier->loadFor(PrintJobType::receipt, tax);
    co_await std::move(loading);
    co_return notifier;
}

// Throws before recording, so a failed write leaves no trace in the list. The exception is kept in
// the task and reaches the card when it awaits the result.
QCoro::Task<void> recordPreReceipt(std::vector<bool>* writes, std::optional<std::string> failure,
                                   bool on) {
    if (failure) throw std::runtime_error(*failure);
    writes->push_back(on);
    co_return;
}

QCoro::Task<void> recordPhone(std::vector<std::string>* writes, std::string phone) {
    writes->push_back(std::move(phone));
    co_return;
}

// Holding the shared pointer by value keeps the picker alive until the choice has been made.
QCoro::Task<std::optional<std::string>> pickWith(std::shared_ptr<FixedFilePicker> picker) {
    QCoro::Task<std::optional<std::string>> picking = picker->pickFile({});
    co_return co_await std::move(picking);
}

// The editor over an in-memory preferences store, with fakes for the configuration and the
// file picker.
struct ReceiptEditorRig {
    // Must stay the first member: members are initialised in order, and both the store and the
    // footer notifier are built from it. Sharing one store also lets a test read back what the
    // editor saved.
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<PersistentReceiptTemplateStore> store =
        std::make_shared<PersistentReceiptTemplateStore>(prefs);
    std::shared_ptr<FooterLogoNotifier> footer = std::make_shared<FooterLogoNotifier>(prefs);
    std::shared_ptr<FixedFilePicker> picker = std::make_shared<FixedFilePicker>();
    // Null until publish() is called, which is the state of the window before any configuration
    // has arrived.
    std::shared_ptr<ServerConfig> config;
    // The context is held by a QPointer, which turns null when the object is destroyed, so
    // publish() can tell that a watcher is gone.
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> configWatchers;
    std::vector<bool> preReceiptWrites;
    std::vector<std::string> phoneWrites;
    // When set, the pre-receipt write fails with this text. It is read at each call, so a test can
    // switch it on between two clicks.
    std::optional<std::string> configFailure;
    bool tax = true;
    bool failPreparation = false;

    // The callbacks capture this rig, so it has to outlive the host or screen built from them. The
    // flags are read when a callback runs, not when this is called.
    ReceiptEditorSources sources() {
        ReceiptEditorSources s;
        s.prepare = [this]() -> QCoro::Task<std::shared_ptr<ReceiptTemplateNotifier>> {
            // Writes start to fail only now. Any earlier, storeTemplate() could not have put the
            // test's own template in place.
            if (failPreparation) prefs->failWrites("preferences store is read-only");
            return editorStateOver(store, tax);
        };
        s.preview.shopPayload = [] { return OrderedJson{{"shopName", "Choyxona Navro'z"}}; };
        // A fixed time keeps the preview the same on every run, screenshots included.
        s.preview.now = [] { return *DateTime::tryParseIso("2026-03-05T12:30:00"); };
        s.settings.config = [this]() -> std::shared_ptr<const ServerConfig> { return config; };
        s.settings.watchConfig = [this](QObject* context, std::function<void()> changed) {
            configWatchers.emplace_back(context, std::move(changed));
        };
        s.settings.updatePreReceiptEnabled = [this](bool on) {
            return recordPreReceipt(&preReceiptWrites, configFailure, on);
        };
        s.settings.updateShopPhone = [this](std::string phone) {
            return recordPhone(&phoneWrites, std::move(phone));
        };
        s.settings.footerLogo = footer;
        s.settings.pickImageFile = [this] { return pickWith(picker); };
        return s;
    }
    // The new configuration is put in place before the watchers are called, since they get no
    // argument and read it back through config().
    void publish(ServerConfig next) {
        config = std::make_shared<ServerConfig>(std::move(next));
        for (auto& [context, changed] : configWatchers)
            if (context) changed();
    }
    // Writes past the editor's store, straight into the preferences, so a test can plant templates
    // the editor would correct, such as one with a section missing.
    void storeTemplate(const ReceiptTemplate& t) {
        runTask(prefs->setString(PersistentReceiptTemplateStore::templateKey(t.type),
                                 encodeJson(t.toJson())));
    }
    // Reads the saved text and not the working copy, which shows whether an edit has really been
    // stored. Nullopt means there is no key, as after a reset.
    std::optional<ReceiptTemplate> stored(PrintJobType type) {
        const auto text = prefs->getString(PersistentReceiptTemplateStore::templateKey(type));
        if (!text) return std::nullopt;
        return ReceiptTemplate::fromJson(parseJson(*text));
    }
};

// Preparation is asynchronous, so the screen exists only after it ends. The result is null when
// preparation failed, and callers check for that.
ReceiptTemplateScreen* readyEditorScreen(ReceiptTemplateHost& host) {
    EXPECT_TRUE(spinUntil([&] { return !host.preparing(); }));
    return host.screen();
}

// Looks at direct children only, so a label of the same name deeper in the window is not taken for
// the message. No message gives an empty string.
QString editorNoticeText(QWidget* window) {
    auto* notice = window->findChild<QLabel*>("Notice", Qt::FindDirectChildrenOnly);
    return notice ? notice->text() : QString();
}

// The reference points into the notifier's state, so it should be read at once and not kept across
// an edit. An unknown id throws, since there is no section to refer to.
const ReceiptSectionConfig& editorSectionIn(const ReceiptTemplateNotifier& notifier,
                                            const std::string& id) {
    for (const ReceiptSectionConfig& s : notifier.state().receiptTemplate.sections)
        if (s.id == id) return s;
    throw std::runtime_error("no section " + id);
}

// A stored template cannot switch off what is required by tax rules: the lock comes from the
// catalogue, whatever the preferences say.
TEST(WindowReceiptEditor, OpensOnTheReceiptTabWithFiscalRowsLockedOnWhateverIsStored) {
    ReceiptEditorRig rig;
    ReceiptTemplate stored = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    // The stored QR section is both off and unlocked, so the editor has two things to correct when
    // it loads.
    for (ReceiptSectionConfig& s : stored.sections) {
        if (s.id == "qr") {
            s.enabled = false;
            s.locked = false;
        }
    }
    rig.storeTemplate(stored);
    ReceiptTemplateHost host(rig.sources());
    host.resize(1200, 900);
    host.show();
    ReceiptTemplateScreen* screen = readyEditorScreen(host);
    ASSERT_NE(screen, nullptr);
    // The cash receipt opens first although the pre-receipt has the first tab.
    EXPECT_EQ(screen->tabs()->currentIndex(), 1);
    EXPECT_EQ(screen->tabs()->tabText(1), "Kassa cheki");
    EXPECT_EQ(screen->rows().size(), stored.sections.size());

    ReceiptSectionRow* qr = screen->row("qr");
    ASSERT_NE(qr, nullptr);
    // Stored as off, shown as on: the correction was made during loading.
    EXPECT_TRUE(qr->enabledBox()->isChecked());
    EXPECT_FALSE(qr->enabledBox()->isEnabled());
    EXPECT_EQ(qr->enabledBox()->toolTip(), "Fiskal — majburiy");
    // A click on a disabled box does nothing in Qt, so the notifier is called directly as well, to
    // reach the state without the widget in between.
    qr->enabledBox()->click();
    screen->notifier().toggle("qr", true);
    EXPECT_TRUE(qr->enabledBox()->isChecked());

    ReceiptSectionRow* thanks = screen->row("thanks");
    ASSERT_NE(thanks, nullptr);
    EXPECT_EQ(thanks->title()->text(), "Rahmat matni");
    thanks->enabledBox()->click();
    // The same click on an ordinary row does change the working copy.
    EXPECT_FALSE(editorSectionIn(screen->notifier(), "thanks").enabled);
    // Nothing is stored before a save.
    EXPECT_EQ(rig.stored(PrintJobType::receipt), stored);

    // The pre-receipt marks no section fiscal: stir and qr are ordinary there.
    screen->tabs()->setCurrentIndex(0);
    // Switching tabs loads the other template asynchronously; until its type shows in the state,
    // the rows may still be those of the receipt.
    ASSERT_TRUE(
        spinUntil([&] { return screen->notifier().state().type == PrintJobType::preReceipt; }));
    for (const char* id : {"stir", "qr"}) {
        ASSERT_NE(screen->row(id), nullptr) << id;
        EXPECT_TRUE(screen->row(id)->enabledBox()->isEnabled()) << id;
    }
    // isVisibleTo() asks whether the card would show inside the screen, whatever the state of the
    // window around it.
    EXPECT_TRUE(screen->preReceiptCard()->isVisibleTo(screen));
    EXPECT_FALSE(screen->footerLogoCard()->isVisibleTo(screen));
}

// The fiscal sections are hidden from the list but stay in the template, so positions in the list
// and in the template differ. Moving a row has to translate between the two.
TEST(WindowReceiptEditor, WithoutTaxIntegrationFiscalSectionsAreNotListed) {
    ReceiptEditorRig rig;
    rig.tax = false;
    ReceiptTemplateHost host(rig.sources());
    host.show();
    ReceiptTemplateScreen* screen = readyEditorScreen(host);
    ASSERT_NE(screen, nullptr);
    for (const char* id : {"stir", "item_fiscal_details", "totals_vat", "fiscal_footer", "qr"})
        EXPECT_EQ(screen->row(id), nullptr) << id;
    EXPECT_NE(screen->row("items"), nullptr);

    // A drop between two listed rows lands before the lower one in the whole template.
    const auto listed = [&] {
        // The ids as the operator sees them, without the hidden sections.
        std::vector<std::string> ids;
        for (ReceiptSectionRow* r : screen->rows())
            ids.push_back(r->sectionId());
        return ids;
    };
    const auto before = listed();
    // Both positions are counted among the listed rows, which is what dropRow() takes.
    const int from =
        static_cast<int>(std::find(before.begin(), before.end(), "totals") - before.begin());
    const int to =
        static_cast<int>(std::find(before.begin(), before.end(), "meta_order_no") - before.begin());
    screen->dropRow(from, to);
    const auto& sections = screen->notifier().state().receiptTemplate.sections;
    // The hidden stir section stands right before meta_order_no in the template. The moved section
    // must land between the two; placed by list position alone, it could end up on the other side
    // of stir.
    for (std::size_t i = 0; i + 1 < sections.size(); ++i) {
        if (sections[i].id == "totals") {
            EXPECT_EQ(sections[i + 1].id, "meta_order_no");
            EXPECT_EQ(sections[i - 1].id, "stir");
        }
    }
    const auto after = listed();
    // In the visible list the moved row takes the place of the row it was dropped on.
    EXPECT_EQ(after[static_cast<std::size_t>(to)], "totals");
}

// Loading repairs an incomplete template and writes it back, so a store that cannot be written
// makes preparation fail even though reading works.
TEST(WindowReceiptEditor, HostShowsThePreparationFailure) {
    ReceiptEditorRig rig;
    ReceiptTemplate broken = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    broken.sections.pop_back();  // repaired on load, and the write-back fails
    rig.storeTemplate(broken);
    rig.failPreparation = true;
    ReceiptTemplateHost host(rig.sources());
    host.show();
    ASSERT_TRUE(spinUntil([&] { return !host.preparing(); }));
    // No half-prepared editor is offered: the reason stands in its place.
    EXPECT_EQ(host.screen(), nullptr);
    EXPECT_TRUE(host.failure()->text().startsWith("Xatolik: "))
        << host.failure()->text().toStdString();
    EXPECT_TRUE(host.failure()->text().contains("read-only"));
}

// The fields show what the state made of the text, not simply what was typed, so each case checks
// both the field and the section.
TEST(WindowReceiptEditor, FieldsTakeWhatTheStateMakesOfTheInput) {
    ReceiptEditorRig rig;
    ReceiptTemplateHost host(rig.sources());
    host.show();
    ReceiptTemplateScreen* screen = readyEditorScreen(host);
    ASSERT_NE(screen, nullptr);
    ReceiptTemplateNotifier& notifier = screen->notifier();

    QLineEdit* thanks = screen->row("thanks")->thanksField();
    ASSERT_NE(thanks, nullptr);
    thanks->setFocus();
    thanks->setText("   ");
    // QLineEdit emits textEdited only for edits by the user, not for setText(), so the test sends
    // it by hand.
    emit thanks->textEdited("   ");
    EXPECT_EQ(thanks->text(), "");
    // Blanks alone count as no text: the field is emptied and the section holds nullopt, not an
    // empty string.
    EXPECT_FALSE(editorSectionIn(notifier, "thanks").text.has_value());
    thanks->setText(" Rahmat! ");
    emit thanks->textEdited(" Rahmat! ");
    // Around real words the spaces are kept as typed.
    EXPECT_EQ(editorSectionIn(notifier, "thanks").text, " Rahmat! ");

    // The split table is off by default and still listed.
    QLineEdit* from = screen->row("split_table")->rangeFromField();
    ASSERT_NE(from, nullptr);
    struct Case {
        const char* typed;
        const char* shown;
        std::optional<std::int64_t> stored;
    };
    // The cases run in order on one field: "abc" leaves nothing, "05" becomes 5 and loses its zero
    // in the field as well, and the empty text then has a 5 to clear.
    for (const Case& c : {Case{"abc", "", std::nullopt}, Case{"05", "5", 5}, Case{"", "", {}}}) {
        SCOPED_TRACE(c.typed);
        from->setText(c.typed);
        emit from->textEdited(c.typed);
        EXPECT_EQ(from->text(), c.shown);
        EXPECT_EQ(editorSectionIn(notifier, "split_table").rangeFrom, c.stored);
    }

    ReceiptSectionRow* shopName = screen->row("shop_name");
    // Three steps from zero reach the upper limit of 3, where plus is disabled and minus is still
    // open.
    for (int i = 0; i < 3; ++i)
        shopName->spacePlus()->click();
    EXPECT_EQ(editorSectionIn(notifier, "shop_name").spaceAfter, 3);
    EXPECT_EQ(shopName->spaceValue()->text(), "3");
    EXPECT_FALSE(shopName->spacePlus()->isEnabled());
    EXPECT_TRUE(shopName->spaceMinus()->isEnabled());
    shopName->sizeChoice(ReceiptSectionSize::doubleSize)->click();
    EXPECT_EQ(editorSectionIn(notifier, "shop_name").size, ReceiptSectionSize::doubleSize);
    EXPECT_TRUE(shopName->sizeChoice(ReceiptSectionSize::doubleSize)->isChecked());
    // A section that is not styled has no style choices.
    EXPECT_EQ(screen->row("logo")->sizeChoice(ReceiptSectionSize::large), nullptr);
    EXPECT_FALSE(screen->row("logo")->spaceMinus()->isEnabled());
}

// Tests the layout one pixel below the step and exactly on it, so a comparison that is off by one
// would show.
TEST(WindowReceiptEditor, SideBySideFromNineHundredPixelsInThreeToTwo) {
    ReceiptEditorRig rig;
    auto notifier = runTask(editorStateOver(rig.store, true));
    ReceiptTemplateScreen screen(notifier, rig.sources());
    screen.resize(899, 1300);
    screen.show();
    // Resizing and layout arrive as events, so the positions are valid only after they have been
    // handled.
    QApplication::processEvents();
    EXPECT_FALSE(screen.sideBySide());
    const QRect listAbove = screen.sectionCard()->geometry();
    const QRect previewBelow = screen.preview()->geometry();
    EXPECT_LE(listAbove.bottom(), previewBelow.top());
    EXPECT_GT(screen.shopPhoneCard()->geometry().bottom(), 0);
    // geometry() is relative to each widget's own parent, so both cards are first mapped to the
    // screen before their heights are compared.
    EXPECT_LE(screen.footerLogoCard()->mapTo(&screen, QPoint(0, 0)).y(),
              screen.sectionCard()->mapTo(&screen, QPoint(0, 0)).y());

    screen.resize(900, 1300);
    QApplication::processEvents();
    // A second pass takes up layout requests that the first may have left behind when the
    // arrangement changed.
    QApplication::processEvents();
    EXPECT_TRUE(screen.sideBySide());
    const QRect list = screen.sectionCard()->geometry();
    const QRect preview = screen.preview()->geometry();
    EXPECT_EQ(list.top(), preview.top());
    EXPECT_LT(list.right(), preview.left());
    // Three parts to two is 1.5, as with widths of 540 and 360. The margin allows for whole
    // pixels.
    const double ratio = static_cast<double>(list.width()) / preview.width();
    EXPECT_NEAR(ratio, 1.5, 0.05) << list.width() << " : " << preview.width();
    EXPECT_LE(screen.footerLogoCard()->mapTo(&screen, QPoint(0, 0)).y(),
              screen.sectionCard()->mapTo(&screen, QPoint(0, 0)).y());
    test::saveScreenshot(&screen, "receipt_editor_receipt_tab_900");
    // Back below the step, so the switch is also made from the wide layout to the stacked one.
    screen.resize(899, 1300);
    QApplication::processEvents();
    test::saveScreenshot(&screen, "receipt_editor_receipt_tab_899");
}

// The preview must show what the printer would get, so its text is compared with the output of the
// plain text renderer for the same sample and template.
TEST(WindowReceiptEditor, PreviewFollowsEditsAndReadsAsThePrintedText) {
    ReceiptEditorRig rig;
    ReceiptTemplateHost host(rig.sources());
    host.resize(1200, 1000);
    host.show();
    ReceiptTemplateScreen* screen = readyEditorScreen(host);
    ASSERT_NE(screen, nullptr);
    ReceiptPreview* preview = screen->preview();
    EXPECT_EQ(preview->columns(), 32);
    // No header logo: the placeholder stands first.
    ASSERT_FALSE(preview->paper()->elements().empty());
    EXPECT_EQ(preview->paper()->elements().front().kind, PreviewElement::Kind::logo);
    EXPECT_EQ(preview->paper()->elementRects().front().height(), 40);

    ReceiptSectionRow* shopName = screen->row("shop_name");
    // Setting the index in code does not emit activated(), which QComboBox keeps for choices made
    // by the user; the signal is sent separately.
    shopName->dividerPicker()->setCurrentIndex(1);
    emit shopName->dividerPicker()->activated(1);
    // Two clicks put two blank lines after the shop name.
    shopName->spacePlus()->click();
    shopName->spacePlus()->click();
    preview->widthChoice(48)->click();
    EXPECT_EQ(preview->columns(), 48);
    const std::string text = preview->text();
    // The divider fills the chosen width of 48 on a line of its own. Of the three line ends after
    // it, the first closes the divider and the other two are the blank lines set above.
    EXPECT_NE(text.find("\n" + std::string(48, '-') + "\n\n\n"), std::string::npos);
    const ReceiptTemplate& working = screen->notifier().state().receiptTemplate;
    // The renderer ends its last line with a line break and the preview does not, hence the one
    // added here.
    EXPECT_EQ(text + "\n", PlainTextRenderer(48).render(preview->sample(), &working).toStdString());
    // The rig holds no footer picture, and unlike the header logo a missing one gets no
    // placeholder.
    for (const PreviewElement& e : preview->paper()->elements())
        EXPECT_NE(e.block.id, "footer_logo");

    // Switching the section off removes the name from the preview at once, without a save.
    screen->row("shop_name")->enabledBox()->click();
    EXPECT_EQ(preview->text().find("Choyxona Navro'z"), std::string::npos);
}

// A logo is scaled down to the paper's width with its proportions kept, and is drawn at its own
// size when it fits.
TEST(WindowReceiptEditor, PaperFitsAWideLogoAndNeverEnlargesANarrowOne) {
    const std::vector<PreviewElement> logoOnly = {{.kind = PreviewElement::Kind::logo}};
    struct Case {
        std::int64_t width, height;
        bool scaled;
    };
    // One raster wider than the paper, one narrower, and one with no width, which has to give a
    // height of 0 and not a division by zero.
    for (const Case& c : {Case{384, 96, true}, Case{40, 20, false}, Case{0, 20, false}}) {
        SCOPED_TRACE(c.width);
        // The buffer has to hold widthBytes() for each row times the number of rows, so it is
        // sized from the same helper the raster uses.
        LogoRaster raster{.width = c.width,
                          .height = c.height,
                          .bits = QByteArray(LogoRaster::widthBytes(c.width) * c.height, '\xff')};
        ReceiptPaper paper;
        paper.setContent(logoOnly, 32, raster);
        const int inner = paper.paperWidth() - 28;
        ASSERT_EQ(paper.elementRects().size(), 1u);
        const int drawnHeight = paper.elementRects()[0].height();
        if (c.width == 0) {
            EXPECT_EQ(drawnHeight, 0);
        } else if (c.scaled) {
            EXPECT_LT(inner, c.width);
            // The height shrinks by the same factor as the width: with 256 pixels inside, a 384 x
            // 96 logo would be 96 * 256 / 384 = 64 high. The division is done in double, and one
            // pixel is allowed for rounding.
            EXPECT_NEAR(drawnHeight, c.height * inner / double(c.width), 1.0);
        } else {
            EXPECT_EQ(drawnHeight, c.height);
        }
    }
}

// Saving twice on one screen: the first succeeds, the second meets a store that refuses, and the
// editor must stay usable.
TEST(WindowReceiptEditor, SaveStoresTheWorkingCopyAndAFailedSaveSaysWhy) {
    ReceiptEditorRig rig;
    ReceiptTemplateHost host(rig.sources());
    host.resize(1000, 800);
    host.show();
    ReceiptTemplateScreen* screen = readyEditorScreen(host);
    ASSERT_NE(screen, nullptr);
    screen->row("meta_waiter")->enabledBox()->click();
    screen->saveButton()->click();
    ASSERT_TRUE(spinUntil([&] { return editorNoticeText(&host) == "Chek shabloni saqlandi"; }));
    ASSERT_TRUE(rig.stored(PrintJobType::receipt).has_value());
    // The saved text, read back and parsed, equals the working copy, so nothing is lost on the way
    // through JSON.
    EXPECT_EQ(*rig.stored(PrintJobType::receipt), screen->notifier().state().receiptTemplate);

    rig.prefs->failWrites("disk full");
    screen->saveButton()->click();
    ASSERT_TRUE(
        spinUntil([&] { return editorNoticeText(&host).startsWith("Saqlashda xatolik: "); }));
    EXPECT_TRUE(editorNoticeText(&host).contains("disk full"));
    // Both buttons are free again after the failure, so the operator can try once more without
    // reopening the editor.
    EXPECT_TRUE(screen->saveButton()->isEnabled());
    EXPECT_TRUE(screen->resetButton()->isEnabled());
}

// One screen answers no and then yes, so the second pass also shows that the refusal left
// everything as it was.
TEST(WindowReceiptEditor, ResetAsksAndOnlyQaytarishRestoresTheDefault) {
    ReceiptEditorRig rig;
    ReceiptTemplate stored = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    // The section at index 1 is shop_name, whose spacing is checked again after the refusal. The
    // value 3 differs from the default, so a reset cannot go unnoticed.
    stored.sections[1].spaceAfter = 3;
    rig.storeTemplate(stored);
    ReceiptTemplateHost host(rig.sources());
    host.show();
    ReceiptTemplateScreen* screen = readyEditorScreen(host);
    ASSERT_NE(screen, nullptr);
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        screen->resetButton()->click();
        QDialog* ask = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            // The question closed in the first pass may still be a child of the host under the
            // same name, so only a visible one is accepted.
            for (QDialog* open : host.findChildren<QDialog*>("askYesNo"))
                if (open->isVisible()) ask = open;
            return ask != nullptr;
        }));
        EXPECT_EQ(ask->windowTitle(), "Standartga qaytarilsinmi?");
        ask->findChild<QPushButton*>(yes ? "yes" : "no")->click();
        if (yes) {
            ASSERT_TRUE(
                spinUntil([&] { return editorNoticeText(&host) == "Standart shablon tiklandi"; }));
            // A reset removes the stored key instead of writing the default into it, so the
            // receipt follows the catalogue again.
            EXPECT_FALSE(rig.stored(PrintJobType::receipt).has_value());
            EXPECT_EQ(screen->notifier().state().receiptTemplate,
                      ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt));
        } else {
            // A refusal shows no message to wait for, so a reset made by mistake is given a little
            // time to appear.
            test::spinFor(20);
            EXPECT_EQ(rig.stored(PrintJobType::receipt), stored);
            EXPECT_EQ(editorSectionIn(screen->notifier(), "shop_name").spaceAfter, 3);
        }
        // Lets the answered question finish closing before the next pass looks for a new one.
        test::spinFor(10);
    }
}

// The cards take their values from the published configuration, and each write reports success or
// failure in the same notice.
TEST(WindowReceiptEditor, SettingsCardsFollowTheConfigurationAndReportTheirOutcome) {
    ReceiptEditorRig rig;
    ReceiptTemplateHost host(rig.sources());
    host.show();
    ReceiptTemplateScreen* screen = readyEditorScreen(host);
    ASSERT_NE(screen, nullptr);
    QCheckBox* toggle = screen->preReceiptCard()->toggle();
    QLineEdit* phone = screen->shopPhoneCard()->field();
    // Before the configuration arrives: on, and an empty field.
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(phone->text(), "");
    ServerConfig config = ServerConfig::defaults("device");
    config.preReceiptEnabled = false;
    rig.publish(config);
    EXPECT_FALSE(toggle->isChecked());
    // An empty number does not use up the single seeding of the field, so the next configuration
    // can still fill it in.
    EXPECT_EQ(phone->text(), "");
    config.shopPhone = "+998 71 200 00 00";
    rig.publish(config);
    EXPECT_EQ(phone->text(), "+998 71 200 00 00");
    // Seeded once: later configurations leave what the operator typed.
    phone->setText("  +998 90 000 00 00 ");
    // A different number from the one seeded, so an overwrite of the typed text would be seen.
    config.shopPhone = "+998 71 999 99 99";
    rig.publish(config);
    EXPECT_EQ(phone->text(), "  +998 90 000 00 00 ");
    screen->shopPhoneCard()->saveButton()->click();
    ASSERT_TRUE(spinUntil([&] { return editorNoticeText(&host) == "Telefon raqami saqlandi"; }));
    // The card passes the number on exactly as typed, spaces included.
    EXPECT_EQ(rig.phoneWrites, std::vector<std::string>{"  +998 90 000 00 00 "});

    // The stored value is off, so this click asks for on, and true is what gets written.
    toggle->click();
    ASSERT_TRUE(
        spinUntil([&] { return editorNoticeText(&host) == "Pre-chek chop etish yoqildi"; }));
    EXPECT_EQ(rig.preReceiptWrites, std::vector<bool>{true});
    // The switch shows the stored value, not the tap, until a reload says otherwise.
    EXPECT_FALSE(toggle->isChecked());
    // From here on the same write throws, and the card has to turn the exception into a message.
    rig.configFailure = "preferences store is read-only";
    toggle->click();
    ASSERT_TRUE(
        spinUntil([&] { return editorNoticeText(&host).startsWith("Saqlashda xatolik: "); }));
    // Neither a successful write nor a failed one moves the switch by itself; only a published
    // configuration does.
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_TRUE(toggle->isEnabled());
}

// Takes the card through a cancelled choice, two files that are refused, a good picture and its
// removal.
TEST(WindowReceiptEditor, FooterPictureIsCheckedBeforeItIsStored) {
    test::TempDir dir;
    ReceiptEditorRig rig;
    ReceiptTemplateHost host(rig.sources());
    host.resize(1000, 900);
    host.show();
    ReceiptTemplateScreen* screen = readyEditorScreen(host);
    ASSERT_NE(screen, nullptr);
    FooterLogoCard* card = screen->footerLogoCard();
    EXPECT_EQ(card->status()->text(), "Rasm qo'yilmagan — chek footerida faqat versiya chiqadi.");
    EXPECT_EQ(card->pickButton()->text(), "Rasm tanlash");
    EXPECT_FALSE(card->clearButton()->isVisibleTo(card));

    // Cancelled: no message, nothing stored.
    card->pickButton()->click();
    // The button is disabled while the picker is open, so its return marks the end of the choice.
    // The picker was given no file, which counts as a cancel.
    ASSERT_TRUE(spinUntil([&] { return card->pickButton()->isEnabled(); }));
    test::spinFor(20);
    EXPECT_EQ(editorNoticeText(&host), "");

    const std::string huge = dir.file("huge.png");
    {
        // The inner block closes the file, which flushes it to disk before the card reads it.
        QFile out(QString::fromStdString(huge));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // One byte over the largest size accepted.
        out.write(QByteArray(FooterLogoNotifier::kMaxFileBytes + 1, '\0'));
    }
    const std::string notAPicture = dir.file("notes.png");
    {
        QFile out(QString::fromStdString(notAPicture));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // Small enough to pass the size check, but with a picture's extension only and no picture
        // inside.
        out.write("not a picture");
    }
    for (const std::string& path : {huge, notAPicture}) {
        SCOPED_TRACE(path);
        rig.picker->choose(path);
        card->pickButton()->click();
        ASSERT_TRUE(spinUntil([&] {
            return editorNoticeText(&host) == "Rasmni o'qib bo'lmadi — boshqa fayl tanlang";
        }));
        // Neither the state nor the preferences may have taken anything from a refused file.
        EXPECT_FALSE(rig.footer->state().bits.has_value());
        EXPECT_FALSE(rig.prefs->getString(FooterLogoNotifier::kBitsKey).has_value());
        // The second file brings the same message as the first. Left in place, the old notice
        // would end the next wait before the second file was even looked at. deleteLater() needs
        // the event loop, hence the short spin.
        host.findChild<QLabel*>("Notice", Qt::FindDirectChildrenOnly)->deleteLater();
        test::spinFor(5);
    }

    const std::string logo = dir.file("footer.png");
    QImage image(120, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    // The painter is a temporary and ends with this statement, so the image is no longer being
    // painted on when it is saved.
    QPainter(&image).fillRect(10, 10, 100, 20, Qt::black);
    ASSERT_TRUE(image.save(QString::fromStdString(logo), "PNG"));
    rig.picker->choose(logo);
    card->pickButton()->click();
    ASSERT_TRUE(spinUntil([&] { return editorNoticeText(&host) == "Footer rasmi saqlandi"; }));
    ASSERT_TRUE(rig.footer->state().bits.has_value());
    // Only the file name is shown, without its directory.
    EXPECT_TRUE(card->status()->text().startsWith("O'rnatilgan: footer.png  ("));
    EXPECT_EQ(card->pickButton()->text(), "Almashtirish");
    EXPECT_TRUE(card->clearButton()->isVisibleTo(card));
    // Without a file name the word "rasm" stands in for it, followed by width and height.
    EXPECT_EQ(footerLogoStatusText(std::nullopt, 96, 24), "O'rnatilgan: rasm  (96x24)");

    card->clearButton()->click();
    ASSERT_TRUE(
        spinUntil([&] { return editorNoticeText(&host) == "Footer rasmi olib tashlandi"; }));
    // Removal takes the picture out of the shared notifier, so it is gone from more than the
    // card's own text.
    EXPECT_FALSE(rig.footer->state().bits.has_value());
}

}  // namespace
}  // namespace kelmor::ui
