// The deployment's PIN lookup prefix: a secret shared with the cloud, kept in the secure
// storage, never in the program or its settings files.
#pragma once

#include <QCoroTask>

#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

class SecureStorage;

inline constexpr const char* kPinLookupPrefixKey = "kelmor.server.pinLookupPrefix";
inline constexpr std::size_t kPinLookupPrefixLength = 14;

// Fourteen printable ASCII characters, as the cloud's prefix is.
bool isPinLookupPrefix(std::string_view text);

// The stored prefix; none when it is absent, unreadable or not a prefix (then logged, without
// the value): the sign-in then finds staff by their hashes alone.
QCoro::Task<std::optional<std::string>> readPinLookupPrefix(SecureStorage& storage);

}  // namespace kelmor
