// The filter of debtor lists: open (balance at least 0.01 away from zero), settled (within
// 0.01 of zero), or everyone.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/enums/wire_words.h"

#include <optional>
#include <string_view>

namespace kelmor {

KELMOR_ENUM(DebtorStatus, open, settled, all);
KELMOR_ENUM_WIRE_WORDS(DebtorStatus, "OPEN", "SETTLED", "ALL");

// Any letter case; absent or any word but "SETTLED" and "ALL" is `open`.
inline DebtorStatus parseDebtorStatus(std::optional<std::string_view> text) {
    return parseWireText(text, DebtorStatus::open);
}

}  // namespace kelmor
