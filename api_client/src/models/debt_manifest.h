// The branch's debt ledger as the cloud lists it, page after page up to a limit.
#pragma once

#include "core/models/debt_transaction.h"

#include <vector>

namespace kelmor {

struct DebtManifest {
    std::vector<DebtTransaction> transactions;
    // The pull stopped at its limit with more pages left: not the whole ledger, so nothing
    // may be pruned by it.
    bool truncated = false;
};

}  // namespace kelmor
