// What a push fills in where an outbox entry's payload names no cashier session or employee
// (an entry written while no drawer was open anywhere, or before writes named their drawer):
// the session the entry's device works in, else the one opened first, as a write books it; and
// the user signed in to the cloud, else the cashier of the session the entry is booked to.
#pragma once

#include "local_db/src/dao/outbox_dao.h"
#include "server/sync/outbox_route.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

namespace db {
class AppDatabase;
}

class OutboxPushContextReader {
public:
    // Both are asked at every push; the database may be absent or closing (the context is
    // then what the sign-in alone gives).
    using DatabaseSource = std::function<std::shared_ptr<db::AppDatabase>()>;
    using SignedInUser = std::function<std::optional<std::string>()>;

    OutboxPushContextReader(DatabaseSource database, SignedInUser signedInUser);

    QCoro::Task<OutboxPushContext> contextOf(db::OutboxEntryRow entry) const;

private:
    DatabaseSource database_;
    SignedInUser signedInUser_;
};

}  // namespace kelmor
