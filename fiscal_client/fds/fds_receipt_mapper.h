// Turns the canonical fiscal receipt into the FDS receipt body of GetTXID.
#pragma once

#include "fiscal_client/core/fiscal_receipt.h"
#include "fiscal_client/fds/fds_models.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmor {

class FdsReceiptMapper {
public:
    // Raises std::invalid_argument for a stored Rahmat body, which only the Rahmat provider can
    // send.
    static FdsReceiptRequest toRequest(const std::string& version, const FiscalReceipt& receipt,
                                       const std::string& serial);
    static FdsReceiptItem toItem(const FiscalReceiptItem& item);
    static std::optional<FdsExtraInfo> toExtraInfo(const std::optional<FiscalExtraInfo>& extra);
    // Sum to tiyin, halves away from zero.
    static std::int64_t toTiyin(double amount);

    static constexpr const char* kPassthroughRefusal =
        "Rahmat passthrough chekini FDS ga yuborib bo'lmaydi \u2014 qator provideri RAHMAT bo'lib "
        "qadalgan bo'lishi kerak";
};

}  // namespace kelmor
