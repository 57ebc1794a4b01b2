/*
 * Reads the lookup prefix from the secure storage and passes it on only in the exact form
 * isPinLookupPrefix asks for, so that a malformed value counts as no prefix.
 */
#include "server/features/employees/pin_lookup_prefix.h"

#include "core/utils/logger.h"
#include "server/core/services/read_secret_or_none.h"

#include <algorithm>

namespace kelmor {

namespace {
const Logger kPinLookupPrefixLog{"rest.employees"};
}  // namespace

bool isPinLookupPrefix(std::string_view text) {
    // Space to tilde pass. A byte from 0x80 up fails either way: as a negative char below 0x20, as
    // an unsigned one above 0x7e.
    return text.size() == kPinLookupPrefixLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

QCoro::Task<std::optional<std::string>> readPinLookupPrefix(SecureStorage& storage) {
    std::optional<std::string> prefix = co_await readSecretOrNone(
        storage, kPinLookupPrefixKey, kPinLookupPrefixLog, "PIN lookup prefix could not be read: ");
    if (prefix && !isPinLookupPrefix(*prefix)) {
        kPinLookupPrefixLog.warning(
            "PIN lookup prefix ignored: it is not 14 printable ASCII characters");
        prefix.reset();
    }
    co_return prefix;
}

}  // namespace kelmor
