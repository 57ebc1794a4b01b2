// Whether a debtor id names a customer or a staff member.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/enums/wire_words.h"

#include <optional>
#include <string_view>

namespace kelmor {

KELMOR_ENUM(DebtorType, customer, employee);
KELMOR_ENUM_WIRE_WORDS(DebtorType, "CUSTOMER", "EMPLOYEE");

// Any letter case; absent or any word but "EMPLOYEE" is `customer`.
inline DebtorType parseDebtorType(std::optional<std::string_view> text) {
    return parseWireText(text, DebtorType::customer);
}

}  // namespace kelmor
