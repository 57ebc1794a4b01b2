// The platform's key-value preferences store: plain settings as text, switches and lists of
// texts under string keys. Reads answer at once from the store's in-memory copy; writes complete
// once the value is on disk. Never a place for secrets (they go to SecureStorage).
#pragma once

#include <QCoroTask>

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kelmor {

using PreferenceValue = std::variant<std::string, bool, std::vector<std::string>>;

// A value could not be stored or the store could not be read. The text names the store and the
// cause, never a value. Raised across the plugin boundary: callers catch std::exception.
class PreferencesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Preferences {
public:
    virtual ~Preferences() = default;

    // Reads what is stored; reads before it has completed answer nothing, and once it has
    // succeeded later calls return at once. Raises PreferencesError when the stored values exist
    // but cannot be read: the store then holds nothing and a write fails unless the values can
    // be read by then, so what the store could not read is never replaced.
    virtual QCoro::Task<void> load() = 0;

    // The value under the key, none when absent.
    virtual std::optional<PreferenceValue> value(const std::string& key) const = 0;
    // Stores the value (none removes the key). Completes once it is persisted; raises
    // PreferencesError when it could not be, and the key then keeps its previous value.
    virtual QCoro::Task<void> put(std::string key, std::optional<PreferenceValue> value) = 0;

    // The typed readers. A file-backed store may keep no kinds on disk, so a switch or a list of
    // one may come back as text: getBool also takes the texts "true" and "false", getStringList
    // one text as a list of one, and getString a switch as "true" or "false". Any other value of
    // another kind answers none.
    std::optional<std::string> getString(const std::string& key) const;
    std::optional<bool> getBool(const std::string& key) const;
    std::optional<std::vector<std::string>> getStringList(const std::string& key) const;
    bool contains(const std::string& key) const { return value(key).has_value(); }

    QCoro::Task<void> setString(std::string key, std::string value) {
        return put(std::move(key), PreferenceValue{std::move(value)});
    }
    QCoro::Task<void> setBool(std::string key, bool value) {
        return put(std::move(key), PreferenceValue{value});
    }
    QCoro::Task<void> setStringList(std::string key, std::vector<std::string> value) {
        return put(std::move(key), PreferenceValue{std::move(value)});
    }
    QCoro::Task<void> remove(std::string key) { return put(std::move(key), std::nullopt); }
};

}  // namespace kelmor
