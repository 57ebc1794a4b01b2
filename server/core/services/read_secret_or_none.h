// The read of the secure storage for callers that take an unreadable store for an empty one: a
// token that cannot be read leaves the server signed out instead of failing its caller. Not for
// the device id, whose read must fail loudly rather than make a new id.
#pragma once

#include "core/utils/logger.h"

#include <QCoroTask>

#include <optional>
#include <string>

namespace kelmor {

class SecureStorage;

// The text stored under the key, or none when it is absent or the store cannot be read; a
// failure is logged once at WARNING as warningPrefix + the failure, which never holds a value.
QCoro::Task<std::optional<std::string>> readSecretOrNone(SecureStorage& storage, std::string key,
                                                         Logger log, std::string warningPrefix);

}  // namespace kelmor
