// The Linux secure storage: one JSON file readable and writable by its owner only (0600), in a
// folder of its own that only its owner may enter (0700). Every change replaces the whole file
// through a temporary file, so the file always holds either the old or the new items; a file
// that cannot be read is never written over.
#pragma once

#include "host/plugins/atomic_file.h"
#include "host/plugins/store_worker.h"
#include "platform/secure_storage.h"

#include <functional>
#include <map>
#include <string>

namespace kelmor {

class FileSecureStorage final : public SecureStorage {
public:
    // beforeWriteStep lets tests stop a write at one of its steps.
    explicit FileSecureStorage(std::string path,
                               std::function<void(AtomicWriteStep)> beforeWriteStep = {});
    ~FileSecureStorage() override;

    const std::string& path() const { return path_; }

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, std::string value) override;
    QCoro::Task<void> writeAll(std::vector<std::pair<std::string, std::string>> items) override;
    QCoro::Task<void> remove(std::string key) override;

private:
    using Items = std::map<std::string, std::string>;

    // On the worker. Read again each time: nothing secret stays in this process's memory longer
    // than one operation needs it.
    Items readItems() const;
    void writeItems(const Items& items) const;

    const std::string path_;
    const AtomicWriteOptions writeOptions_;
    StoreWorker worker_;  // last member: its thread ends before the rest goes
};

}  // namespace kelmor
