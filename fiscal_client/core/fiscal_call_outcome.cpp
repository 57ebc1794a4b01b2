/*
 * Gives each call outcome its fixed text, and "unknown" for a value outside the three enumerators.
 */
#include "fiscal_client/core/fiscal_call_outcome.h"

namespace kelmor {

std::string_view fiscalCallOutcomeName(FiscalCallOutcome outcome) {
    switch (outcome) {
        case FiscalCallOutcome::notDelivered: return "not delivered";
        case FiscalCallOutcome::inDoubt: return "in doubt";
        case FiscalCallOutcome::answered: return "answered";
    }
    return "unknown";
}

}  // namespace kelmor
