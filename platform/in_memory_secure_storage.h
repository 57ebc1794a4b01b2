// A secure storage that lives in memory only: what tests of the app library register in place of
// the platform's. Operations complete at once; a test can make reads or writes fail.
#pragma once

#include "platform/secure_storage.h"

#include <map>
#include <optional>
#include <string>

namespace kelmor {

class InMemorySecureStorage final : public SecureStorage {
public:
    InMemorySecureStorage() = default;
    explicit InMemorySecureStorage(std::map<std::string, std::string> items)
        : items_(std::move(items)) {}

    QCoro::Task<std::optional<std::string>> read(std::string key) override {
        if (readFailure_) throw SecureStorageError(*readFailure_);
        const auto it = items_.find(key);
        if (it == items_.end()) co_return std::nullopt;
        // A copy: QCoro 0.8 moves from an lvalue given to co_return, which would empty the item.
        co_return std::optional<std::string>(it->second);
    }

    QCoro::Task<void> write(std::string key, std::string value) override {
        if (writeFailure_) throw SecureStorageError(*writeFailure_);
        items_.insert_or_assign(std::move(key), std::move(value));
        co_return;
    }

    QCoro::Task<void> writeAll(std::vector<std::pair<std::string, std::string>> items) override {
        if (writeFailure_) throw SecureStorageError(*writeFailure_);
        for (auto& [key, value] : items)
            items_.insert_or_assign(std::move(key), std::move(value));
        co_return;
    }

    QCoro::Task<void> remove(std::string key) override {
        if (writeFailure_) throw SecureStorageError(*writeFailure_);
        items_.erase(key);
        co_return;
    }

    // While set, every read (or every write and removal) fails with this text.
    void failReads(std::optional<std::string> reason) { readFailure_ = std::move(reason); }
    void failWrites(std::optional<std::string> reason) { writeFailure_ = std::move(reason); }
    const std::map<std::string, std::string>& items() const { return items_; }

private:
    std::map<std::string, std::string> items_;
    std::optional<std::string> readFailure_;
    std::optional<std::string> writeFailure_;
};

}  // namespace kelmor
