/*
 * Builds the two refusals through factories that pair each reason with its fixed text and carry
 * both figures along for the route that answers.
 */
#include "local_db/src/dao/repayment_refused.h"

#include "core/utils/json_text.h"

namespace kelmor::db {

RepaymentRefused::RepaymentRefused(Reason reason, const std::string& message, double amount,
                                   double balance)
    : std::runtime_error(message), reason_(reason), amount_(amount), balance_(balance) {}

RepaymentRefused RepaymentRefused::noDebt(double amount, double balance) {
    return RepaymentRefused(Reason::noDebt, "Bu qarzdorning qarzi yo'q", amount, balance);
}

// Neither figure is compared here: calling this is already the decision that the amount is too
// large.
RepaymentRefused RepaymentRefused::exceedsDebt(double amount, double balance) {
    return RepaymentRefused(Reason::exceedsDebt,
                            "Qaytarish summasi qarzdan ko'p: " + formatAmount(amount) + " > " +
                                formatAmount(balance),
                            amount, balance);
}

}  // namespace kelmor::db
