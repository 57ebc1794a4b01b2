/*
 * Lets the operator clear the local data from a card with one button and an error badge. A press
 * starts confirmAndClear, which asks, marks the card busy, runs performGuardedClearLocalData and
 * then reports through the badge or a notice. Three flags describe when the card can be used:
 * signedIn_, busy_ for its own clear and externallyBusy_ for work of the section around it. The
 * card can be destroyed during either wait, so the coroutine holds a QPointer to itself and its
 * own copy of the actions.
 */
#include "server/ui/clear_data_card.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

const Logger kClearCardLog{"clear_data_card"};

}  // namespace

ClearDataCard::ClearDataCard(DangerousActions actions, QWidget* parent)
    : Section(parent), actions_(std::move(actions)), text_(new QLabel), button_(new QPushButton),
      error_(new StatusBadge(QString(), palette::error())) {
    setObjectName("ClearDataCard");
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    text_->setWordWrap(true);
    text_->setTextFormat(Qt::PlainText);
    row->addWidget(text_, 1);
    button_->setObjectName("clearLocalData");
    button_->setIcon(materialIcon("cleaning_services", palette::error()));
    // Both places marked %1 are filled by the single argument, so text and border share the error
    // colour; the disabled state needs its own rule to look different.
    button_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %1; "
                                          "border-radius: 6px; padding: 6px 14px; "
                                          "background: white; }"
                                          "QPushButton:disabled { color: #C9A3A3; "
                                          "border-color: #E3CACA; }")
                               .arg(palette::error().name()));
    row->addWidget(button_, 0, Qt::AlignRight | Qt::AlignVCenter);
    column->addLayout(row);
    error_->setObjectName("clearError");
    error_->hide();
    column->addWidget(error_, 0, Qt::AlignLeft);

    // The title stays empty here, like the label and the button; retext fills them, at the end of
    // this constructor if the actions supply texts.
    card_ = new SectionCard(QString(), materialIcon("delete_sweep", palette::primary()), body);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card_);
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    connect(button_, &QPushButton::clicked, this, [this] { confirmAndClear(); });
    if (actions_.texts) retext(actions_.texts());
}

void ClearDataCard::retext(const ServerLocalizations& texts) {
    card_->setTitle(uiText(texts, "settings.clear.title"));
    text_->setText(uiText(texts, "settings.clear.text"));
    button_->setText(uiText(texts, "settings.clear.button"));
    // The tooltip depends on signedIn_ as well as on the language, so a change of either has to
    // pass through here.
    button_->setToolTip(signedIn_ ? QString() : uiText(texts, "status.signInRequired"));
}

void ClearDataCard::setSignedIn(bool signedIn) {
    signedIn_ = signedIn;
    button_->setEnabled(signedIn);
    if (actions_.texts) retext(actions_.texts());
}

// Recomputes the button from all three flags, so the end of a clear does not enable it for someone
// who signed out meanwhile. busy_ is written before the signal, so a slot that answers
// busyChanged(true) with setExternallyBusy returns early there.
void ClearDataCard::setBusy(bool busy) {
    busy_ = busy;
    button_->setEnabled(!busy_ && !externallyBusy_ && signedIn_);
    emit busyChanged(busy);
}

void ClearDataCard::setExternallyBusy(bool busy) {
    // A clear of its own keeps the card's state; the section's busy flag follows it.
    if (busy_) return;
    externallyBusy_ = busy;
    button_->setEnabled(!externallyBusy_ && signedIn_);
}

// Callable without the button, so it repeats the button's conditions and answers false when one
// fails. A refused question gives false as well.
QCoro::Task<bool> ClearDataCard::confirmAndClear() {
    if (!signedIn_ || busy_ || externallyBusy_) co_return false;
    QPointer<ClearDataCard> self(this);
    const ServerLocalizations& texts = actions_.texts();
    const bool yes = co_await askYesNo(window(), uiText(texts, "settings.clear.askTitle"),
                                       uiText(texts, "settings.clear.askText"),
                                       uiText(texts, "settings.clear.askConfirm"),
                                       uiText(texts, "guard.cancel"), YesKind::destructive);
    if (!yes || !self) co_return false;
    setBusy(true);
    // The message of an earlier failure goes away once the new clear starts, not when the question
    // is asked.
    error_->hide();
    // The actions are copied: the guarded clear may outlive this card.
    DangerousActions actions = actions_;
    GuardedWipeResult cleared;
    std::string failure;
    // Exceptions become text so that the code below is still reached; one that escaped would leave
    // the card busy and its button disabled.
    try {
        cleared = co_await performGuardedClearLocalData(QPointer<QWidget>(this), actions);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    // Logged before the card is tested, so a failure is recorded even when nobody is left to see
    // the badge.
    if (!failure.empty()) kClearCardLog.warning("clearing the local data failed", failure);
    // From here on members are used, which needs a living card. The caller still learns the
    // outcome when the card is gone.
    if (!self) co_return cleared;
    setBusy(false);
    if (!failure.empty()) {
        error_->setText(shownError(actions.texts(), failure));
        error_->show();
    }
    if (cleared) {
        // The pull that refills the branch needs the cloud: while it is away, the notice says
        // the pull waits for it rather than that it runs. The backup is named: it is all that
        // is left of what a forced clear deleted.
        const bool reachable = !actions.cloudReachable || actions.cloudReachable();
        // Fetched again rather than reusing `texts`, which was obtained before the two waits.
        const ServerLocalizations& t = actions.texts();
        showNotice(
            window(),
            wipeNotice(t,
                       uiText(t, reachable ? "settings.clear.done" : "settings.clear.doneOffline"),
                       cleared),
            cleared.backup.empty() ? 4000 : 12000);
        // The local result hides the signal of the same name, so the signal is reached through
        // `self`.
        emit self->cleared();
    }
    co_return cleared.done;
}

}  // namespace kelmor::ui
