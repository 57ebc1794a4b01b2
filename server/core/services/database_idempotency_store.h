// Idempotent answers kept in the database, so a terminal that retries after the server restarted
// still gets the answer of the write that committed before the restart instead of writing twice.
#pragma once

#include "server/core/services/idempotency_store.h"

#include <memory>

namespace kelmor {

namespace db {
class AppDatabase;
}

class DatabaseIdempotencyStore : public IdempotencyStore {
public:
    explicit DatabaseIdempotencyStore(std::shared_ptr<db::AppDatabase> database);

    QCoro::Task<std::optional<IdempotentAnswer>> lookup(IdempotencyScope scope,
                                                        std::int64_t nowEpochSeconds) override;
    QCoro::Task<void> store(IdempotencyScope scope, IdempotentAnswer answer) override;

private:
    std::shared_ptr<db::AppDatabase> database_;
};

}  // namespace kelmor
