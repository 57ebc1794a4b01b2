/*
 * Runs a wipe in up to two rounds: unforced first, then forced, but only after a refusal and the
 * operator's typed word. Both kinds of wipe share one coroutine and differ in the action called,
 * the text keys and the log wording. A refusal arrives as an exception with a report, which fills
 * the dialog's bullets and later the log entry. The widget that asked is held by a guarded pointer
 * and tested before the dialog and again after it, so nothing is forced for a screen that has
 * gone.
 */
#include "server/ui/guarded_actions.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/section.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/palette.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include <optional>

namespace kelmor::ui {

namespace {

const Logger kGuardLog{"guarded_actions"};

enum class GuardedWipe { fullLogout, clearLocalData };

// The full logout reads "guard.logout.title" and its siblings, the other wipe "guard.clear.title"
// and so on; cancel and the prompt are shared. The values must keep the member order of
// BlockedDialogTexts: they are all strings, so a swapped pair would still compile.
BlockedDialogTexts textsOf(const ServerLocalizations& texts, GuardedWipe wipe,
                           const QString& word) {
    const std::string prefix = wipe == GuardedWipe::fullLogout ? "guard.logout." : "guard.clear.";
    return {
        uiText(texts, prefix + "title"), uiText(texts, prefix + "intro"),
        uiText(texts, prefix + "outro"), uiText(texts, prefix + "force"),
        uiText(texts, "guard.cancel"),   fill(uiText(texts, "guard.confirmPrompt"), "word", word)};
}

QCoro::Task<GuardedWipeResult> performGuarded(QPointer<QWidget> context, DangerousActions actions,
                                              GuardedWipe wipe) {
    // Refers into `actions`, a by-value parameter that lives in the coroutine's frame through both
    // calls.
    const auto& act = wipe == GuardedWipe::fullLogout ? actions.fullLogout : actions.clearLocalData;
    // Carries the report out of the handler: co_await is not allowed inside a catch block, and the
    // dialog has to be awaited.
    std::optional<LogoutSafetyReport> blocked;
    try {
        std::string backup = co_await act(false);
        co_return GuardedWipeResult{true, std::move(backup)};
    } catch (const LogoutBlockedException& e) {
        blocked = e.report();
    }
    if (!context) co_return GuardedWipeResult{};

    std::string branch = actions.branchName ? actions.branchName() : std::string();
    // Trimmed because confirmed() trims what is typed: a branch stored as "Bar " asks for "Bar",
    // while the untrimmed name could never be matched.
    const QString word =
        branch.empty() ? QString(kWipeConfirmationWord) : QString::fromStdString(branch).trimmed();
    const bool force =
        co_await showBlockedDialog(context, textsOf(actions.texts(), wipe, word), *blocked, word);
    // The screen that asked has gone: it no longer stands behind the choice.
    if (!force || !context) co_return GuardedWipeResult{};

    // Written before the forced call, so the choice stays on record even when that call fails. The
    // counts are those of the refusal, not fresh ones.
    kGuardLog.severe(
        std::string(wipe == GuardedWipe::fullLogout ? "full logout" : "clearing the local data") +
        " forced by the operator with sync kutayotgan yozuv: " +
        std::to_string(blocked->pendingOutbox) +
        ", yetkazilmagan (dead-letter): " + std::to_string(blocked->deadLetters) +
        ", ochiq hisob: " + std::to_string(blocked->activeOrders) +
        ", ochiq smena: " + std::to_string(blocked->openShifts));
    // This call can still raise; the caller then gets the exception and no result.
    std::string backup = co_await act(true);
    co_return GuardedWipeResult{true, std::move(backup)};
}

}  // namespace

BlockedDialog::BlockedDialog(QWidget* parent, const BlockedDialogTexts& texts,
                             const LogoutSafetyReport& report, QString confirmationWord)
    : QDialog(parent), word_(std::move(confirmationWord)), confirmation_(new QLineEdit),
      force_(new QPushButton(texts.force)), cancel_(new QPushButton(texts.cancel)) {
    setObjectName("blockedDialog");
    setWindowTitle(texts.title);
    setModal(true);
    auto* column = new QVBoxLayout(this);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    auto* intro = new QLabel(texts.intro);
    intro->setWordWrap(true);
    column->addWidget(intro);
    column->addSpacing(12);
    for (const std::string& blocker : report.blockers()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        row->addWidget(new QLabel(QStringLiteral("•  ")), 0, Qt::AlignTop);
        auto* line = new QLabel(QString::fromStdString(blocker));
        line->setObjectName("blocker");
        line->setWordWrap(true);  // a long line wraps under its text, not under the bullet
        row->addWidget(line, 1);
        column->addLayout(row);
    }
    column->addSpacing(12);
    auto* outro = new QLabel(texts.outro);
    outro->setWordWrap(true);
    column->addWidget(outro);
    column->addSpacing(12);
    auto* prompt = new QLabel(texts.confirmPrompt);
    prompt->setWordWrap(true);
    column->addWidget(prompt);
    confirmation_->setObjectName("confirmation");
    column->addWidget(confirmation_);

    cancel_->setObjectName("cancel");
    force_->setObjectName("force");
    force_->setFlat(true);
    cancel_->setFlat(true);
    force_->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-weight: 600; } "
                                         "QPushButton:disabled { color: #C9A3A3; }")
                              .arg(palette::error().name()));
    // The textChanged handler below enables it, and disables it again when a later edit breaks the
    // word.
    force_->setEnabled(false);
    // Push buttons in a QDialog are auto-default, so without these two calls Enter in the
    // confirmation field could click one of them.
    force_->setAutoDefault(false);
    cancel_->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(force_);
    column->addLayout(buttons);

    connect(confirmation_, &QLineEdit::textChanged, this,
            [this] { force_->setEnabled(confirmed()); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // The word is tested again at the click, so accepting does not rest on the button's enabled
    // state alone.
    connect(force_, &QPushButton::clicked, this, [this] {
        if (confirmed()) accept();
    });
}

// Reads the lines back from the labels by object name, which leaves out the bullet signs and the
// other texts.
QStringList BlockedDialog::bullets() const {
    QStringList lines;
    for (const QLabel* line : findChildren<QLabel*>("blocker"))
        lines << line->text();
    return lines;
}

// Letter case counts, spaces around the input do not: for the word "OCHIRISH", " OCHIRISH " passes
// and "ochirish" does not.
bool BlockedDialog::confirmed() const {
    return confirmation_->text().trimmed() == word_;
}

QCoro::Task<bool> showBlockedDialog(QPointer<QWidget> context, BlockedDialogTexts texts,
                                    LogoutSafetyReport report, QString confirmationWord) {
    if (!context) co_return false;
    QPointer<BlockedDialog> dialog = new BlockedDialog(context, texts, report, confirmationWord);
    const int result = co_await openAndAwait(dialog);
    // Acceptance alone is not enough: the dialog must still exist, as it goes with its parent, and
    // must still hold the word.
    const bool force = result == QDialog::Accepted && dialog && dialog->confirmed();
    if (dialog) dialog->deleteLater();
    co_return force;
}

QCoro::Task<GuardedWipeResult> performGuardedFullLogout(QPointer<QWidget> context,
                                                        DangerousActions actions) {
    co_return co_await performGuarded(context, std::move(actions), GuardedWipe::fullLogout);
}

QCoro::Task<GuardedWipeResult> performGuardedClearLocalData(QPointer<QWidget> context,
                                                            DangerousActions actions) {
    co_return co_await performGuarded(context, std::move(actions), GuardedWipe::clearLocalData);
}

// Each part gets its own line and an empty part is left out; with neither, the notice is an empty
// string.
QString wipeNotice(const ServerLocalizations& texts, const QString& done,
                   const GuardedWipeResult& result) {
    QStringList lines;
    if (!done.isEmpty()) lines << done;
    if (!result.backup.empty())
        lines << fill(uiText(texts, "wipe.backup"), "path", QString::fromStdString(result.backup));
    return lines.join('\n');
}

}  // namespace kelmor::ui
