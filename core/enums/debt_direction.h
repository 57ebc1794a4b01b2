// The kind of a debt ledger entry: a charge raises what the debtor owes, the three others
// lower it.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/enums/wire_words.h"

#include <optional>
#include <string_view>

namespace kelmor {

KELMOR_ENUM(DebtDirection, charge, repayment, reversal, payrollDeduction);
KELMOR_ENUM_WIRE_WORDS(DebtDirection, "CHARGE", "REPAYMENT", "REVERSAL", "PAYROLL_DEDUCTION");

// Any letter case; absent or an unknown word is `charge`. JSON readers are stricter: an
// unknown word there is a decoding error.
inline DebtDirection parseDebtDirection(std::optional<std::string_view> text) {
    return parseWireText(text, DebtDirection::charge);
}

}  // namespace kelmor
