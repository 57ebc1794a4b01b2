// One PIN against one stored bcrypt hash, and the lookup value that lets the sign-in find the
// few staff members a PIN may belong to before any slow hash check.
#pragma once

#include <string>
#include <string_view>

namespace kelmor {

enum class PinCheck { match, noMatch, undecided };

// A PIN shorter than 6 characters padded on the right with "0" to 6; longer ones unchanged.
// Fiscal devices take 6-digit PINs, so the cloud hashes some PINs in this padded form.
std::string padFiscalPin(std::string_view pin);

// The base64 text of SHA-256(prefix + PIN): the value the cloud stores as `pinLookup`. The
// prefix is the deployment's secret, the same text the cloud uses.
std::string computePinLookup(std::string_view prefix, std::string_view pin);

// The bcrypt check of the PIN, then of its padded form when padding changes it. `undecided`
// when the hash cannot be read (malformed, unsupported scheme). Slow by design (the hash's cost
// decides): call it off the event loop.
PinCheck checkPin(std::string_view pin, const std::string& hash);

// Equality of two texts in a time that does not depend on where they first differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kelmor
