// Turns the provider-neutral receipt into the Rahmat operation request of a sale (3) or a
// refund (4). Receipt money stays in tiyin, line money in sum, as the module takes them.
#pragma once

#include "fiscal_client/core/fiscal_receipt.h"
#include "fiscal_client/rahmat/rahmat_models.h"

#include <optional>
#include <string>

namespace kelmor {

class RahmatReceiptMapper {
public:
    // `terminalId`: the module's fiscal terminal id, none when its identity is not known (the
    // request then carries no terminal id).
    static RahmatOperationRequest toOperationRequest(const FiscalReceipt& receipt,
                                                     const std::optional<std::string>& terminalId);
    static RahmatReceiptItem toRahmatItem(const FiscalReceiptItem& item);
};

}  // namespace kelmor
