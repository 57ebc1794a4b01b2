/*
 * Answers the staff questions by handing each query to the database as a job and awaiting its
 * result. The arguments are moved into the job, which so owns what it reads. For a PIN,
 * candidatesOf narrows the staff in steps, by id, by lookup value, then by a scan, to keep the
 * number of slow hash checks low.
 */
#include "server/features/employees/staff_directory.h"

#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"

#include <utility>

namespace kelmor {

namespace {

// An empty text counts as absent, so an empty hash never makes a candidate.
bool hasText(const std::optional<std::string>& value) {
    return value && !value->empty();
}

std::vector<User> candidatesOf(db::Db& c, const std::optional<std::string>& employeeId,
                               const std::optional<std::string>& lookup) {
    const db::UsersDao users;
    if (employeeId) {
        auto user = users.findActiveById(c, *employeeId);
        // A named employee who is unknown, inactive or without a hash gives an empty list; the
        // search does not widen to others.
        if (!user || !hasText(user->pinHash)) return {};
        return {std::move(*user)};
    }
    std::vector<User> out;
    if (lookup) {
        for (User& u : users.findActiveByPinLookup(c, *lookup)) {
            if (hasText(u.pinHash)) out.push_back(std::move(u));
        }
        // Members found by lookup value but without a hash do not count: if no others were found,
        // the scan below still runs.
        if (!out.empty()) return out;
    }
    for (User& u : users.listAll(c)) {
        // With a lookup value, a member who has one of their own was already covered by the query
        // above, so only those without one are added.
        if (u.isActive && hasText(u.pinHash) && (!lookup || !hasText(u.pinLookup)))
            out.push_back(std::move(u));
    }
    return out;
}

}  // namespace

StaffDirectory::StaffDirectory(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)) {}

QCoro::Task<std::vector<User>> StaffDirectory::listAll() {
    auto list = [](db::Db& c) { return db::UsersDao().listAll(c); };
    auto listing = database_->run(std::move(list));
    co_return co_await std::move(listing);
}

QCoro::Task<std::vector<User>> StaffDirectory::pinCandidates(std::optional<std::string> employeeId,
                                                             std::optional<std::string> lookup) {
    auto find = [employeeId = std::move(employeeId), lookup = std::move(lookup)](db::Db& c) {
        return candidatesOf(c, employeeId, lookup);
    };
    auto finding = database_->run(std::move(find));
    co_return co_await std::move(finding);
}

QCoro::Task<std::optional<std::string>> StaffDirectory::nameOf(std::string employeeId) {
    auto find = [employeeId = std::move(employeeId)](db::Db& c) -> std::optional<std::string> {
        auto user = db::UsersDao().findById(c, employeeId);
        if (!user) return std::nullopt;
        return user->name;
    };
    auto finding = database_->run(std::move(find));
    co_return co_await std::move(finding);
}

}  // namespace kelmor
