// Idempotent answers kept in the database, so a terminal that retries after the server restarted
// still gets the answer of the write that committed before the restart instead of writing twice.
//
// Nearly every write a terminal sends carries a key it never used before, and asking the file
// about it cost each such request a turn of the database worker of its own, beside its write and
// the storing of its answer. So the store remembers which scopes have an answer: a hash of the
// scope of every live answer in the file, read once when the store is first asked, and of every
// answer stored through it since. A scope it does not know has no answer, and the file is not
// asked; until the hashes are read, every lookup asks the file. Two scopes may share a hash,
// which only sends a lookup to the file. This store must be the only writer of answers to its
// file (it is: the server makes one).
#pragma once

#include "server/core/services/idempotency_store.h"

#include <cstddef>
#include <memory>

namespace kelmor {

namespace db {
class AppDatabase;
class Db;
}  // namespace db

// Inside a write's transaction, on the database worker: stores `body`, a JSON text, as the answer
// of the write's request, and keeps it in `answer` for the route.
void storeAnswerInWrite(db::Db& connection, AnswerInWrite& answer, std::string body);

class DatabaseIdempotencyStore : public IdempotencyStore {
public:
    explicit DatabaseIdempotencyStore(std::shared_ptr<db::AppDatabase> database);
    ~DatabaseIdempotencyStore() override;

    QCoro::Task<std::optional<IdempotentAnswer>> lookup(IdempotencyScope scope,
                                                        std::int64_t nowEpochSeconds) override;
    QCoro::Task<void> store(IdempotencyScope scope, IdempotentAnswer answer) override;
    std::shared_ptr<AnswerInWrite> answerInWrite(const IdempotencyScope& scope,
                                                 std::string requestFingerprint,
                                                 std::chrono::seconds lifetime) override;

    // Whether the scopes of the answers in the file have been read, so that unknown ones are
    // answered without asking it.
    bool knowsStoredScopes() const;
    // How many scope hashes it keeps.
    std::size_t keptScopes() const;

    struct Scopes;

private:
    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<Scopes> scopes_;
};

}  // namespace kelmor
