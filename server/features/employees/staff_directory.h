// The branch's staff as the sign-in and the staff list read them.
#pragma once

#include "core/models/user.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}

class StaffDirectory {
public:
    explicit StaffDirectory(std::shared_ptr<db::AppDatabase> database);

    QCoro::Task<std::vector<User>> listAll();
    // The staff members whose hashes a PIN is checked against. Named employee: that one, when
    // active with a hash. Otherwise those whose lookup value equals the PIN's; when nobody has
    // it, the active members the cloud sent without a lookup value. Without a lookup value
    // (no deployment prefix) every active member with a hash is a candidate.
    QCoro::Task<std::vector<User>> pinCandidates(std::optional<std::string> employeeId,
                                                 std::optional<std::string> lookup);
    // The staff member's name; none when nobody has that id.
    QCoro::Task<std::optional<std::string>> nameOf(std::string employeeId);

private:
    std::shared_ptr<db::AppDatabase> database_;
};

}  // namespace kelmor
