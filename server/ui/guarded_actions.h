// The two actions that erase the local database: the full logout and clearing the local data.
// Every screen that offers them goes through these, which ask the controller first and, when it
// refuses because something would be lost, show what blocks the wipe and let the operator wipe
// anyway: only after typing the confirmation word, and the forced wipe backs the file up first.
#pragma once

#include "server/core/services/logout_safety.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class QLineEdit;
class QPushButton;

namespace kelmor {

class ServerLocalizations;

namespace ui {

// What the guarded actions act on; the window's composition root binds it to the server
// configuration controller and the database.
struct DangerousActions {
    // Each raises LogoutBlockedException (nothing done) unless forced; forced, it first copies
    // the database to a backup beside it, with the writers stopped, and wipes nothing when the
    // copy fails. Answers the backup's path, empty when none was taken.
    using Wipe = std::function<QCoro::Task<std::string>(bool force)>;
    Wipe fullLogout;
    Wipe clearLocalData;
    // False while the cloud is known to be unreachable; none: taken as reachable.
    std::function<bool()> cloudReachable;
    // The selected branch's name, empty when none is known.
    std::function<std::string()> branchName;
    // The texts of the current language.
    std::function<const ServerLocalizations&()> texts;
};

// The word the operator types to wipe anyway: the branch name, or this when none is known.
inline constexpr const char* kWipeConfirmationWord = "OCHIRISH";

// What a guarded wipe did: whether it took place and, for a forced one, where the database was
// copied first (the operator is told, since the copy is all that is left of what was wiped).
struct GuardedWipeResult {
    bool done = false;
    std::string backup;
    operator bool() const { return done; }
};

// Done when the action took place. Not done when it was refused and the operator did not force
// it, or when `context` was gone by the time the refusal came: then no dialog is shown and
// nothing is done. Other failures reach the caller as they were raised.
QCoro::Task<GuardedWipeResult> performGuardedFullLogout(QPointer<QWidget> context,
                                                        DangerousActions actions);
QCoro::Task<GuardedWipeResult> performGuardedClearLocalData(QPointer<QWidget> context,
                                                            DangerousActions actions);

// The notice after a wipe: `done` (what the caller says happened; may be empty) and the
// backup file when one was taken.
QString wipeNotice(const ServerLocalizations& texts, const QString& done,
                   const GuardedWipeResult& result);

struct BlockedDialogTexts {
    QString title, intro, outro, force, cancel, confirmPrompt;
};

// The block dialog: what blocks the wipe, one bullet per blocker; "cancel" answers no, the
// force button (enabled only once `confirmationWord` is typed) answers yes.
class BlockedDialog : public QDialog {
    Q_OBJECT
public:
    BlockedDialog(QWidget* parent, const BlockedDialogTexts& texts,
                  const LogoutSafetyReport& report, QString confirmationWord);

    QLineEdit* confirmation() const { return confirmation_; }
    QPushButton* forceButton() const { return force_; }
    QPushButton* cancelButton() const { return cancel_; }
    QStringList bullets() const;
    bool confirmed() const;

private:
    QString word_;
    QLineEdit* confirmation_;
    QPushButton* force_;
    QPushButton* cancel_;
};

// Shows the block dialog over `context` and completes with true when the operator chose to
// wipe anyway (false for cancel, any other close, or the context going away).
QCoro::Task<bool> showBlockedDialog(QPointer<QWidget> context, BlockedDialogTexts texts,
                                    LogoutSafetyReport report, QString confirmationWord);

}  // namespace ui
}  // namespace kelmor
