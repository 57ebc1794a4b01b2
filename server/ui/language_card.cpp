/*
 * Shows the offered interface languages as an exclusive row of segments in a card and passes the
 * chosen one to the LocaleController. The locale key, kept as each segment's object name, links
 * the two directions: a click hands it to choose(), which finds the locale and starts store(),
 * while localeChanged runs showCurrent(), which checks the segment of the controller's locale. The
 * controller is held through a weak pointer, so the card checks it before each later use.
 */
#include "server/ui/language_card.h"

#include "core/utils/logger.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

const Logger kLanguageCardLog{"language_card"};

}  // namespace

const std::vector<UiLocale>& languageChoices() {
    static const std::vector<UiLocale> kChoices = {
        {"uz", "", ""}, {"uz", "Cyrl", ""}, {"ru", "", ""}, {"en", "", ""}};
    return kChoices;
}

std::string localeKey(const UiLocale& locale) {
    return locale.script.empty() ? locale.language : locale.language + "_" + locale.script;
}

QString localeLabel(const UiLocale& locale) {
    // Tested before the language, because the Cyrillic choice also has language "uz" and would
    // otherwise get the Latin label.
    if (locale.script == "Cyrl") return QStringLiteral("Ўзбекча (кирилл)");
    if (locale.language == "uz") return QStringLiteral("O'zbekcha");
    if (locale.language == "ru") return QStringLiteral("Русский");
    if (locale.language == "en") return QStringLiteral("English");
    // A locale outside the offered ones shows its key, so language "de" with an empty script reads
    // "de".
    return QString::fromStdString(localeKey(locale));
}

LanguageCard::LanguageCard(LocaleController& locales, QWidget* parent)
    : Section(parent), locales_(&locales), description_(new QLabel), segments_(nullptr) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    QFont smaller = description_->font();
    smaller.setPointSizeF(smaller.pointSizeF() * 0.92);
    description_->setFont(smaller);
    description_->setWordWrap(true);
    column->addWidget(description_);

    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    segments_ = new QButtonGroup(this);
    segments_->setExclusive(true);
    for (const UiLocale& locale : languageChoices()) {
        QPushButton* segment =
            segmentButton(localeLabel(locale), QString::fromStdString(localeKey(locale)), 8);
        segments_->addButton(segment);
        row->addWidget(segment, 1);
    }
    column->addLayout(row);
    // buttonClicked follows a click, not setChecked(), so showCurrent() can move the selection
    // without storing the locale again.
    connect(segments_, &QButtonGroup::buttonClicked, this,
            [this](QAbstractButton* button) { choose(button->objectName().toStdString()); });

    card_ = new SectionCard(QString(), materialIcon("translate", palette::primary()), body);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card_);

    connect(&locales, &LocaleController::localeChanged, this, [this] { showCurrent(); });
    showCurrent();
    retext(locales.localizations());
}

QAbstractButton* LanguageCard::segment(const std::string& key) const {
    for (QAbstractButton* button : segments_->buttons())
        if (button->objectName().toStdString() == key) return button;
    return nullptr;
}

void LanguageCard::retext(const ServerLocalizations& texts) {
    card_->setTitle(uiText(texts, "settings.language.title"));
    description_->setText(uiText(texts, "settings.language.description"));
}

void LanguageCard::showCurrent() {
    if (!locales_) return;
    // A locale that is not offered has no segment; the selection then stays as it was.
    if (QAbstractButton* current = segment(localeKey(locales_->locale())))
        current->setChecked(true);
}

void LanguageCard::choose(const std::string& key) {
    // A key that matches no choice falls back to the first one, "uz".
    UiLocale chosen = languageChoices().front();
    for (const UiLocale& locale : languageChoices())
        if (localeKey(locale) == key) {
            chosen = locale;
            break;
        }
    store(std::move(chosen));  // not awaited: the window switches at once
}

QCoro::Task<void> LanguageCard::store(UiLocale locale) {
    // The card or the controller may be destroyed during the wait, so both are held weakly in the
    // coroutine's own frame, and the card is checked again before its window is used.
    QPointer<LanguageCard> self(this);
    QPointer<LocaleController> locales = locales_;
    if (!locales) co_return;
    std::string failure;
    try {
        co_await locales->setLocale(std::move(locale));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty()) co_return;
    // Logged even when the card is gone; only the notice needs its window.
    kLanguageCardLog.warning("the language choice could not be stored", failure);
    if (self && self->window()) showNotice(self->window(), shownError(failure));
}

}  // namespace kelmor::ui
