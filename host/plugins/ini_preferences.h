// The Linux preferences store: one INI file (QSettings' format) in the application's
// configuration folder. The values are kept in memory for instant reads; every change is written
// on the store's worker as a whole new file that replaces the old one, so a failed write leaves
// the file and the in-memory values as they were.
#pragma once

#include "host/plugins/atomic_file.h"
#include "host/plugins/store_worker.h"
#include "platform/preferences.h"

#include <map>
#include <mutex>
#include <string>

namespace kelmor {

class IniPreferences final : public Preferences {
public:
    explicit IniPreferences(std::string path, AtomicWriteOptions writeOptions = {});
    ~IniPreferences() override;

    const std::string& path() const { return path_; }

    QCoro::Task<void> load() override;
    std::optional<PreferenceValue> value(const std::string& key) const override;
    QCoro::Task<void> put(std::string key, std::optional<PreferenceValue> value) override;

private:
    using Values = std::map<std::string, PreferenceValue>;

    // On the worker.
    void loadOnce();
    void change(const std::string& key, const std::optional<PreferenceValue>& value);

    const std::string path_;
    const AtomicWriteOptions writeOptions_;
    mutable std::mutex mutex_;
    Values values_;        // what the file holds; guarded by mutex_, changed on the worker only
    bool loaded_ = false;  // worker only
    StoreWorker worker_;   // last member: its thread ends before the values go
};

}  // namespace kelmor
