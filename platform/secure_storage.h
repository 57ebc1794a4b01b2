// The platform's store for secrets and the machine's identity (cloud tokens, device id and
// serial, the fiscal module's keys): text values under string keys, kept apart from the
// preferences, readable by this user only, never logged.
#pragma once

#include <QCoroTask>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

// The store could not be read or written. The text names the store and the cause, never a
// stored value. Raised across the plugin boundary: callers catch std::exception.
class SecureStorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecureStorage {
public:
    virtual ~SecureStorage() = default;

    // The text stored under the key, none when the key is absent. Raises SecureStorageError
    // when the store cannot be read: an unreadable store is not an empty one, and a caller that
    // took it for one would make a new device id over the old.
    virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
    // Stores the text under the key. Raises SecureStorageError when it could not be stored;
    // everything stored before, this key included, then stays as it was.
    virtual QCoro::Task<void> write(std::string key, std::string value) = 0;
    // Stores every item in one step, for values that only make sense together: afterwards all of
    // them are stored or, when it raises SecureStorageError, none of them changed.
    virtual QCoro::Task<void> writeAll(std::vector<std::pair<std::string, std::string>> items) = 0;
    // Removes the key (nothing to do when it is absent); fails like write.
    virtual QCoro::Task<void> remove(std::string key) = 0;
};

}  // namespace kelmor
