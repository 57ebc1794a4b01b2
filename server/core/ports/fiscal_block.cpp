/*
 * Maps a block reason to the fixed word sent on the wire; the switch has no default, so a compiler
 * can warn about an enumerator without a case.
 */
#include "server/core/ports/fiscal_block.h"

namespace kelmor {

std::string_view fiscalBlockReasonWire(FiscalBlockReason reason) {
    switch (reason) {
        case FiscalBlockReason::moduleOffline: return "MODULE_OFFLINE";
        case FiscalBlockReason::moduleRejected: return "MODULE_REJECTED";
        case FiscalBlockReason::fmLocked: return "FM_LOCKED";
        case FiscalBlockReason::posUnauthorized: return "POS_UNAUTHORIZED";
        case FiscalBlockReason::ofdUnack24h: return "OFD_UNACK_24H";
        case FiscalBlockReason::fmMemoryFull: return "FM_MEMORY_FULL";
    }
    // Only a value outside the enumerators gets here.
    return "MODULE_OFFLINE";
}

}  // namespace kelmor
