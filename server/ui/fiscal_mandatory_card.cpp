/*
 * Shows whether fiscalization is mandatory and, while the module has rejected something, a red box
 * with the error, its time and a button that lifts the block. The switch only passes a wish to the
 * change callback; the owner reports the stored value back through setMandatory. The box is drawn
 * from the block status, read afresh by showBlock whenever the watch fires or a block was lifted.
 * Lifting goes through a question and does nothing until retext has supplied the texts.
 */
#include "server/ui/fiscal_mandatory_card.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

const Logger kFiscalMandatoryCardLog{"fiscal_mandatory_card"};

// "2024-03-01 10:00:05" in local time.
QString blockTimeText(const DateTime& at) {
    // Each number is padded with zeros to its width, so month 3 becomes "03" and second 5 becomes
    // "05". The fields are taken after the conversion to local time, since the date can change
    // with it too.
    const DateTimeFields f = fieldsOf(at.toLocal());
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(f.year, 4, 10, QLatin1Char('0'))
        .arg(f.month, 2, 10, QLatin1Char('0'))
        .arg(f.day, 2, 10, QLatin1Char('0'))
        .arg(f.hour, 2, 10, QLatin1Char('0'))
        .arg(f.minute, 2, 10, QLatin1Char('0'))
        .arg(f.second, 2, 10, QLatin1Char('0'));
}

}  // namespace

// The labels and buttons are created empty and without a parent; the layouts adopt them, and
// retext gives the captions their words.
FiscalMandatoryCard::FiscalMandatoryCard(FiscalMandatorySources sources,
                                         std::function<void(bool)> change, QWidget* parent)
    : Section(parent), sources_(std::move(sources)), change_(std::move(change)),
      switchTitle_(new QLabel), switchSubtitle_(new QLabel), switch_(new QCheckBox),
      box_(new QFrame), boxTitle_(new QLabel), boxError_(new QLabel), boxTime_(new QLabel),
      clear_(new QPushButton) {
    setObjectName("FiscalMandatoryCard");
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QFont bold = switchTitle_->font();
    bold.setBold(true);
    switchTitle_->setFont(bold);
    switchSubtitle_->setWordWrap(true);
    switchSubtitle_->setStyleSheet(
        QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
    texts->addWidget(switchTitle_);
    texts->addWidget(switchSubtitle_);
    row->addLayout(texts, 1);
    switch_->setObjectName("fiscalMandatory");
    switch_->setStyleSheet("QCheckBox::indicator { width: 22px; height: 22px; }");
    row->addWidget(switch_, 0, Qt::AlignRight | Qt::AlignVCenter);
    column->addLayout(row);
    // The switch shows what is stored; a click only asks for the change.
    connect(switch_, &QCheckBox::clicked, this, [this](bool on) {
        // Qt has already flipped the box when clicked arrives, so it is set back first. With false
        // stored, a click gives on = true, the box returns to unchecked and change_(true) is
        // called; it turns on only with setMandatory(true). setChecked does not emit clicked, so
        // this cannot loop.
        switch_->setChecked(mandatory_);
        if (change_) change_(on);
    });

    box_->setObjectName("fiscalBlockBox");
    // The selector repeats the object name, which limits the background and rounding to the frame
    // and keeps them off the labels inside it.
    box_->setStyleSheet("#fiscalBlockBox { background: #FDECEC; border-radius: 8px; }");
    auto* boxColumn = new QVBoxLayout(box_);
    boxColumn->setContentsMargins(14, 12, 14, 12);
    boxColumn->setSpacing(6);
    auto* head = new QHBoxLayout;
    auto* warning = new QLabel;
    warning->setPixmap(materialIcon("warning", palette::error()).pixmap(20, 20));
    head->addWidget(warning);
    boxTitle_->setFont(bold);
    boxTitle_->setWordWrap(true);
    head->addWidget(boxTitle_, 1);
    boxColumn->addLayout(head);
    QFont small = boxError_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    boxError_->setFont(small);
    boxError_->setWordWrap(true);
    boxError_->setObjectName("fiscalBlockError");
    // The error may carry words from elsewhere; as plain text any markup in it is shown literally
    // and not rendered.
    boxError_->setTextFormat(Qt::PlainText);
    boxColumn->addWidget(boxError_);
    QFont smaller = boxTime_->font();
    smaller.setPointSizeF(smaller.pointSizeF() * 0.82);
    boxTime_->setFont(smaller);
    boxTime_->setObjectName("fiscalBlockTime");
    boxTime_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
    boxColumn->addWidget(boxTime_);
    clear_->setObjectName("clearFiscalBlock");
    boxColumn->addWidget(clear_, 0, Qt::AlignLeft);
    column->addWidget(box_);
    connect(clear_, &QPushButton::clicked, this, [this] { confirmAndClear(); });

    card_ = new SectionCard(QString(), materialIcon("receipt_long", palette::primary()), body);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card_);

    switch_->setChecked(mandatory_);
    // The callback brings no value: showBlock fetches the status itself, which is also why it can
    // be called directly for the first drawing.
    if (sources_.watchBlock) sources_.watchBlock(this, [this] { showBlock(); });
    showBlock();
}

void FiscalMandatoryCard::retext(const ServerLocalizations& texts) {
    // Keeps a pointer and no copy, so the texts must stay alive as long as the card may use them.
    texts_ = &texts;
    card_->setTitle(uiText(texts, "settings.fiscal.title"));
    switchTitle_->setText(uiText(texts, "settings.fiscal.title"));
    switchSubtitle_->setText(uiText(texts, "settings.fiscal.subtitle"));
    boxTitle_->setText(uiText(texts, "settings.fiscal.blocked"));
    clear_->setText(uiText(texts, "settings.fiscal.clear"));
}

// Changes the remembered value together with the box, because the click handler restores the box
// from mandatory_. The change callback is not called from here.
void FiscalMandatoryCard::setMandatory(bool on) {
    mandatory_ = on;
    switch_->setChecked(on);
}

void FiscalMandatoryCard::setBusy(bool busy) {
    // The clear button stays usable: lifting a block must not wait for a settings change.
    switch_->setEnabled(!busy);
}

void FiscalMandatoryCard::showBlock() {
    const std::optional<FiscalBlockStatus> status =
        sources_.blockStatus ? sources_.blockStatus() : std::nullopt;
    // Only a rejection by the module opens the box. A block for another reason, no status or no
    // source hides it.
    const bool faulted = status && status->reason == FiscalBlockReason::moduleRejected;
    box_->setVisible(faulted);
    if (!faulted) return;
    // Error and time are optional independently of each other; a label without a value is hidden,
    // so that it leaves no gap in the box.
    boxError_->setVisible(status->error.has_value());
    boxError_->setText(status->error ? shownError(*texts_, *status->error) : QString());
    boxTime_->setVisible(status->at.has_value());
    boxTime_->setText(status->at ? blockTimeText(*status->at) : QString());
}

// Answers true once the block is lifted, even if the card has gone meanwhile, and false for a
// refusal, a failure or a missing source.
QCoro::Task<bool> FiscalMandatoryCard::confirmAndClear() {
    if (!texts_ || !sources_.clearBlock) co_return false;
    QPointer<FiscalMandatoryCard> self(this);
    const ServerLocalizations& texts = *texts_;
    // The question repeats the fault, so that the operator lifts the block knowing what set it.
    QString body = uiText(texts, "settings.fiscal.blocked");
    // isVisibleTo looks only at the label's own state within the box, so the answer is the same
    // while the whole section is out of sight, where isVisible would say false.
    if (boxError_->isVisibleTo(box_) && !boxError_->text().isEmpty())
        body += "\n" + boxError_->text();
    body += "\n\n" + uiText(texts, "settings.fiscal.clearAsk");
    const bool yes = co_await askYesNo(window(), uiText(texts, "settings.fiscal.clear"), body,
                                       uiText(texts, "settings.fiscal.clear"),
                                       uiText(texts, "guard.cancel"), YesKind::destructive);
    if (!yes || !self) co_return false;
    QCoro::Task<void> clearing = sources_.clearBlock();
    std::string failure;
    try {
        co_await std::move(clearing);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        // Something thrown without a message still needs a text here, as the test below takes an
        // empty `failure` for success.
        failure = "unknown error";
    }
    if (!failure.empty()) {
        // Logged before the card is checked, so that the failure is recorded even when nobody is
        // left to see the notice.
        kFiscalMandatoryCardLog.warning("the fiscal block could not be lifted", failure);
        if (self) showNotice(self->window(), shownError(*self->texts_, failure));
        co_return false;
    }
    kFiscalMandatoryCardLog.info("the operator lifted the fiscal module block by hand");
    if (!self) co_return true;
    showNotice(window(), uiText(texts, "settings.fiscal.cleared"));
    // The box is brought up to date before the signal, so listeners of blockCleared find the card
    // already showing the new status.
    showBlock();
    emit blockCleared();
    co_return true;
}

}  // namespace kelmor::ui
