/*
 * Awaits one read and turns a std::exception into a warning and an empty result; anything else
 * thrown still reaches the awaiting caller.
 */
#include "server/core/services/read_secret_or_none.h"

#include "platform/secure_storage.h"

#include <exception>

namespace kelmor {

// storage is a reference held across the await, so it must outlive the task.
QCoro::Task<std::optional<std::string>> readSecretOrNone(SecureStorage& storage, std::string key,
                                                         Logger log, std::string warningPrefix) {
    std::string failure;
    try {
        co_return co_await storage.read(std::move(key));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log.warning(warningPrefix + failure, failure);
    co_return std::nullopt;
}

}  // namespace kelmor
