// The language chooser: four segments whose labels read the same in every language; choosing
// one switches the whole window at once and remembers the choice.
#pragma once

#include "server/l10n/ui_locale.h"
#include "server/ui/section.h"

#include <QCoroTask>
#include <QPointer>

#include <string>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QLabel;

namespace kelmor {

class LocaleController;

namespace ui {

class SectionCard;

// The locales the window offers, in the order shown: uz, uz_Cyrl, ru, en.
const std::vector<UiLocale>& languageChoices();
// "uz", or the language and script joined by "_" ("uz_Cyrl").
std::string localeKey(const UiLocale& locale);
// The segment's label, the same in every UI language.
QString localeLabel(const UiLocale& locale);

class LanguageCard : public Section {
    Q_OBJECT
public:
    LanguageCard(LocaleController& locales, QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;
    SectionCard* card() const { return card_; }
    // The segment of a locale key, none for a key that is not offered.
    QAbstractButton* segment(const std::string& key) const;

private:
    void showCurrent();
    void choose(const std::string& key);
    QCoro::Task<void> store(UiLocale locale);

    QPointer<LocaleController> locales_;
    SectionCard* card_;
    QLabel* description_;
    QButtonGroup* segments_;
};

}  // namespace ui
}  // namespace kelmor
