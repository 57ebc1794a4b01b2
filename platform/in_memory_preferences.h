// A preferences store that lives in memory only: what tests of the app library register in place
// of the platform's. Writes complete at once; a test can make them fail.
#pragma once

#include "platform/preferences.h"

#include <map>
#include <optional>
#include <string>

namespace kelmor {

class InMemoryPreferences final : public Preferences {
public:
    InMemoryPreferences() = default;
    explicit InMemoryPreferences(std::map<std::string, PreferenceValue> values)
        : values_(std::move(values)) {}

    QCoro::Task<void> load() override { co_return; }

    std::optional<PreferenceValue> value(const std::string& key) const override {
        const auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

    QCoro::Task<void> put(std::string key, std::optional<PreferenceValue> value) override {
        if (writeFailure_) throw PreferencesError(*writeFailure_);
        if (value) {
            values_.insert_or_assign(std::move(key), std::move(*value));
        } else {
            values_.erase(key);
        }
        co_return;
    }

    // While set, every write fails with this text and changes nothing.
    void failWrites(std::optional<std::string> reason) { writeFailure_ = std::move(reason); }
    const std::map<std::string, PreferenceValue>& values() const { return values_; }

private:
    std::map<std::string, PreferenceValue> values_;
    std::optional<std::string> writeFailure_;
};

}  // namespace kelmor
