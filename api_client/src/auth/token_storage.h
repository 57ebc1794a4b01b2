// The store of the server's own cloud sign-in tokens, as the cloud client reads them. The
// application shell provides the one over the platform secure storage; nothing here may ever
// log a token.
#pragma once

#include "core/utils/date_time.h"

#include <QCoroTask>

#include <optional>
#include <string>

namespace kelmor {

class TokenStorage {
public:
    virtual ~TokenStorage() = default;
    // The stored access token; none when absent or when the storage cannot be read.
    virtual QCoro::Task<std::optional<std::string>> readAccessToken() = 0;
    // The stored expiry of the access token; none when absent or unreadable.
    virtual QCoro::Task<std::optional<DateTime>> readAccessExpiry() = 0;
    // Forgets the stored tokens: the cloud refused them even after a refresh. Never fails.
    virtual QCoro::Task<void> clear() = 0;
};

}  // namespace kelmor
