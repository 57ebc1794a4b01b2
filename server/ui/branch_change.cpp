/*
 * Takes the server from one branch to another, asking the operator first when a branch is already
 * selected. changeBranch is a coroutine: it gets the safety report, shows one of two questions
 * depending on report.blocks(), and passes the answer to actions.select. branchDisplayName
 * supplies the names shown in those questions. The widget can be destroyed while an answer is
 * pending, so `context` is tested after each wait that precedes the selection.
 */
#include "server/ui/branch_change.h"

#include "server/l10n/server_localizations.h"
#include "server/ui/branch_picker_dialog.h"
#include "server/ui/guarded_actions.h"
#include "server/ui/section.h"
#include "ui_kit/dialogs.h"

#include <nlohmann/json.hpp>

namespace kelmor::ui {

std::string branchDisplayName(const OrderedJson& branches, const std::string& id) {
    if (branches.is_array()) {
        for (const OrderedJson& branch : branches) {
            // branchField gives "" for an entry that is no map, so without the object test such an
            // entry would match an empty id.
            if (!branch.is_object() || branchField(branch, "id") != id) continue;
            const std::string name = branchField(branch, "name");
            return name.empty() ? id : name;
        }
    }
    return "\u2014";
}

QCoro::Task<BranchChange> changeBranch(QPointer<QWidget> context, BranchActions actions,
                                       std::string current, std::string chosen,
                                       OrderedJson branches, const ServerLocalizations& texts) {
    if (chosen == current) co_return BranchChange::unchanged;
    bool confirmed = false;
    // Without a current branch there is no report and no question: current "" and chosen "b2" go
    // straight to select("b2", false).
    if (!current.empty()) {
        const LogoutSafetyReport report = co_await actions.safety();
        if (!context) co_return BranchChange::cancelled;
        const std::string currentName = branchDisplayName(branches, current);
        if (report.blocks()) {
            BlockedDialogTexts blocked{
                uiText(texts, "branch.blocked.title"), uiText(texts, "branch.blocked.intro"),
                uiText(texts, "branch.blocked.outro"), uiText(texts, "branch.blocked.force"),
                uiText(texts, "guard.cancel"),         uiText(texts, "guard.confirmPrompt")};
            // A current branch missing from the list is named by the dash, so the raw id is used
            // as the word instead. This literal must stay equal to the one branchDisplayName
            // returns.
            const QString word = currentName == "\u2014" ? QString::fromStdString(current)
                                                         : QString::fromStdString(currentName);
            const bool force = co_await showBlockedDialog(context, blocked, report, word);
            if (!force || !context) co_return BranchChange::cancelled;
            confirmed = true;
        } else {
            QString ask = uiText(texts, "branch.askText");
            ask = fill(ask, "from", QString::fromStdString(currentName));
            ask = fill(ask, "to", QString::fromStdString(branchDisplayName(branches, chosen)));
            const bool yes = co_await askYesNo(context->window(), uiText(texts, "branch.askTitle"),
                                               ask, uiText(texts, "branch.askConfirm"),
                                               uiText(texts, "guard.cancel"), YesKind::destructive);
            if (!yes || !context) co_return BranchChange::cancelled;
        }
    }
    // `confirmed` is true after a forced answer alone; a plain yes passes false.
    co_await actions.select(chosen, confirmed);
    co_return BranchChange::changed;
}

}  // namespace kelmor::ui
