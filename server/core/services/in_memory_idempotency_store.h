// Idempotent answers in memory, lost with the process: the store of a server without a
// database file (tests). Expired answers are dropped whenever a new one is stored.
#pragma once

#include "core/utils/thread_checks.h"
#include "server/core/services/idempotency_store.h"

#include <map>
#include <tuple>

namespace kelmor {

class InMemoryIdempotencyStore : public IdempotencyStore {
public:
    QCoro::Task<std::optional<IdempotentAnswer>> lookup(IdempotencyScope scope,
                                                        std::int64_t now) override {
        assertOnEventLoop();
        auto it = answers_.find(keyOf(scope));
        if (it == answers_.end() || it->second.expiresAt <= now) co_return std::nullopt;
        co_return IdempotentAnswer(it->second);
    }

    QCoro::Task<void> store(IdempotencyScope scope, IdempotentAnswer answer) override {
        assertOnEventLoop();
        for (auto it = answers_.begin(); it != answers_.end();) {
            it = it->second.expiresAt <= answer.createdAt ? answers_.erase(it) : std::next(it);
        }
        answers_[keyOf(scope)] = std::move(answer);
        co_return;
    }

    std::size_t size() const { return answers_.size(); }

private:
    using Key = std::tuple<std::string, std::string, std::string, std::string>;
    static Key keyOf(const IdempotencyScope& s) { return {s.deviceId, s.method, s.path, s.key}; }
    std::map<Key, IdempotentAnswer> answers_;
};

}  // namespace kelmor
