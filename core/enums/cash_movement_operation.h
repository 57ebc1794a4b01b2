// Which way money moved through the cash drawer: a deposit puts it in, both withdrawals
// (revenueWithdrawal takes out the takings) remove it.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/enums/wire_words.h"

#include <optional>
#include <string_view>

namespace kelmor {

KELMOR_ENUM(CashMovementOperation, deposit, withdrawal, revenueWithdrawal);
KELMOR_ENUM_WIRE_WORDS(CashMovementOperation, "DEPOSIT", "WITHDRAWAL", "REVENUE_WITHDRAWAL");

// Any letter case; absent or an unknown word is `withdrawal`. JSON readers are stricter: an
// unknown word there is a decoding error.
inline CashMovementOperation parseCashMovementOperation(std::optional<std::string_view> text) {
    return parseWireText(text, CashMovementOperation::withdrawal);
}

}  // namespace kelmor
