// Moving the server to another branch, from the login screen or the organisation section: the
// same branch again changes nothing; another one is first checked for what the cloud has not
// received (the block dialog, like the wipes'), then asked for naming both branches.
#pragma once

#include "core/utils/json_fwd.h"
#include "server/core/services/logout_safety.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

namespace kelmor {

class ServerLocalizations;

namespace ui {

struct BranchActions {
    // What would be lost now (unsent outbox entries, open orders and cashier sessions).
    std::function<QCoro::Task<LogoutSafetyReport>()> safety;
    // Wipes the branch's reference data and stores the id; `confirmed` lets it go ahead
    // while the outbox still holds entries.
    std::function<QCoro::Task<void>(std::string branchId, bool confirmed)> select;
    // Starts the bootstrap pull without waiting; its failures are shown by the sync section.
    std::function<void()> startBootstrapPull;
};

enum class BranchChange { unchanged, cancelled, changed };

// The name the window shows for a branch id of the list: the first map with that "id"; its id
// when it has no name; "—" when none has that id.
std::string branchDisplayName(const OrderedJson& branches, const std::string& id);

// From `current` (empty: none selected yet) to `chosen`. A failure of the selection reaches
// the caller; nothing is selected when `context` goes away before the answer.
QCoro::Task<BranchChange> changeBranch(QPointer<QWidget> context, BranchActions actions,
                                       std::string current, std::string chosen,
                                       OrderedJson branches, const ServerLocalizations& texts);

}  // namespace ui
}  // namespace kelmor
