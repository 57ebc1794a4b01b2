// The language card in the monitoring window: the four segments, the stored key, the whole
// window re-texted in place at once (a field another section is editing keeps its text), and
// the choice surviving a restart.
#include "server/ui/language_card.h"

#include "platform/in_memory_preferences.h"
#include "server/core/config/server_config_keys.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/monitor_window.h"
#include "tests/support/event_loop.h"
#include "tests/support/screenshot.h"
#include "ui_kit/section_views.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <map>

namespace kelmor::ui {
namespace {

using test::runTask;
using test::spinUntil;

// A section with an unapplied field, as a settings card has while the operator types.
class EditingSection : public Section {
public:
    // The layout installs itself on the section and addWidget() reparents the field, so Qt deletes
    // both together with the section.
    EditingSection() : field(new QLineEdit) { (new QVBoxLayout(this))->addWidget(field); }
    void retext(const ServerLocalizations& texts) override {
        ++retexts;
        // The language is stored as text, so the test can check which texts arrived last without
        // keeping a reference to them.
        lastLanguage = texts.locale().toStoredText();
    }
    QLineEdit* field;
    int retexts = 0;
    // Empty until the first retext(), so a section the window failed to reach cannot pass for one
    // that was re-texted.
    std::string lastLanguage;
};

// Builds a controller over the given store and waits for its first load, so a test starts with the
// stored choice already applied. Two calls with the same store act as two runs of the program.
std::shared_ptr<LocaleController> localesOver(std::shared_ptr<InMemoryPreferences> prefs) {
    auto locales = std::make_shared<LocaleController>(
        [prefs]() -> QCoro::Task<std::shared_ptr<Preferences>> { co_return prefs; });
    runTask(locales->loaded());
    return locales;
}

// Gives nullopt while the key has not been written. Comparing that with a language key is simply
// false, so the result can be polled in spinUntil() without a separate check for a missing value.
std::optional<std::string> storedLocale(const std::shared_ptr<InMemoryPreferences>& prefs) {
    return prefs->getString(config_keys::kLocale);
}

TEST(WindowLanguage, ChoosingCyrillicSwitchesEverySectionAtOnceAndKeepsTypedText) {
    auto prefs = std::make_shared<InMemoryPreferences>();
    auto locales = localesOver(prefs);
    MonitorWindow window(MonitorSources{.locale = locales, .appVersion = "1.4.0"});
    window.selectEntry(RailEntry::Settings);
    // Parenting the section under sectionView() is its one link to the window. The test never
    // hands it to the language card, so a retext() has to come through the window's own walk over
    // its sections.
    auto* editing = new EditingSection;
    editing->setParent(window.sectionView());
    window.resize(800, 500);
    window.show();
    LanguageCard* card = window.languageCard();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->card()->title(), "Til");
    // The store is empty here, so this is the language used when nothing was chosen before.
    EXPECT_TRUE(card->segment("uz")->isChecked());

    editing->field->setText("28090");
    // click() runs the connected slots before it returns. The checks below do not spin the event
    // loop, so they fail if the new texts wait for an asynchronous save.
    card->segment("uz_Cyrl")->click();
    // At once: before the store was even written.
    EXPECT_EQ(card->card()->title(), "Тил");
    EXPECT_TRUE(card->segment("uz_Cyrl")->isChecked());
    EXPECT_EQ(editing->lastLanguage, "uz_Cyrl");
    // Re-texting may change labels but must leave input alone: the value typed before the switch
    // is still there.
    EXPECT_EQ(editing->field->text(), "28090");
    // The write to the store finishes later than the switch on screen, so it has to be waited for.
    ASSERT_TRUE(spinUntil([&] { return storedLocale(prefs) == "uz_Cyrl"; }));
    test::saveScreenshot(&window, "language_card_uz_cyrl");
}

TEST(WindowLanguage, SegmentLabelsReadTheSameInEveryLanguage) {
    auto prefs = std::make_shared<InMemoryPreferences>();
    auto locales = localesOver(prefs);
    // The card stands alone, with no window around it to pass new texts on. That is why the loop
    // calls retext() itself after a language change.
    LanguageCard card(*locales);
    const std::map<std::string, QString> labels = {
        {"uz", "O'zbekcha"}, {"uz_Cyrl", "Ўзбекча (кирилл)"}, {"ru", "Русский"}, {"en", "English"}};
    const std::map<std::string, QString> titles = {
        {"uz", "Til"}, {"uz_Cyrl", "Тил"}, {"ru", "Язык"}, {"en", "Language"}};
    // The map iterates in key order: en, ru, uz, uz_Cyrl. The controller starts in uz, so each
    // click moves to a language other than the current one and no pass clicks a segment that is
    // already chosen.
    for (const auto& [chosen, title] : titles) {
        SCOPED_TRACE(chosen);
        card.segment(chosen)->click();
        ASSERT_TRUE(spinUntil([&] { return storedLocale(prefs) == chosen; }));
        EXPECT_EQ(localeKey(locales->locale()), chosen);
        card.retext(locales->localizations());
        EXPECT_EQ(card.card()->title(), title);
        // A label names its language in that language, so the four labels must stay the same while
        // the title changes with the choice.
        for (const auto& [key, label] : labels)
            EXPECT_EQ(card.segment(key)->text(), label);
    }
}

TEST(WindowLanguage, EnglishIsStoredAndTheNextStartOpensInEnglish) {
    auto prefs = std::make_shared<InMemoryPreferences>();
    {
        // The inner scope plays the first run. The card is declared after the controller it refers
        // to and so is destroyed before it; only the store outlives the block.
        auto locales = localesOver(prefs);
        LanguageCard card(*locales);
        card.segment("en")->click();
        // The save must be complete before the scope ends, or the second controller could read a
        // store without the key.
        ASSERT_TRUE(spinUntil([&] { return storedLocale(prefs) == "en"; }));
    }
    // A new controller over the same store has nothing but the saved key to learn the language
    // from.
    auto restarted = localesOver(prefs);
    QMainWindow host;
    MonitorWindow* window = installMonitorWindow(&host, MonitorSources{.locale = restarted});
    window->selectEntry(RailEntry::Settings);
    EXPECT_EQ(window->languageCard()->card()->title(), "Language");
    EXPECT_TRUE(window->languageCard()->segment("en")->isChecked());
}

TEST(WindowLanguage, LocaleKeysAndLabels) {
    struct Case {
        UiLocale locale;
        const char* key;
        const char* label;
    };
    // The key joins language and script with an underscore when there is a script: {"uz", "Cyrl"}
    // gives "uz_Cyrl", {"ru", ""} gives "ru". German has no label of its own, so its label falls
    // back to the key "de".
    const Case cases[] = {
        {{"uz", "", ""}, "uz", "O'zbekcha"}, {{"uz", "Cyrl", ""}, "uz_Cyrl", "Ўзбекча (кирилл)"},
        {{"ru", "", ""}, "ru", "Русский"},   {{"en", "", ""}, "en", "English"},
        {{"de", "", ""}, "de", "de"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(localeKey(c.locale), c.key);
        // The expected labels are UTF-8 bytes in a const char*, so they are decoded explicitly
        // before the comparison.
        EXPECT_EQ(localeLabel(c.locale), QString::fromUtf8(c.label));
    }
}

}  // namespace
}  // namespace kelmor::ui
