/*
 * Recovers the outcome from a caught exception by its dynamic type, so derived provider errors
 * count too.
 */
#include "fiscal_client/core/fiscal_provider.h"

namespace kelmor {

std::optional<FiscalCallOutcome> fiscalCallOutcomeOf(const std::exception& error) {
    if (const auto* failed = dynamic_cast<const FiscalProviderError*>(&error)) {
        return failed->outcome();
    }
    return std::nullopt;
}

}  // namespace kelmor
