// The HTTP answers of the order write path's refusals, shared by every route that writes an
// order through the order write service, so that a terminal sees one wording for one refusal.
#pragma once

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

namespace db {
class AppDatabase;
}

// Raises the ApiException that answers `failure` of a write to the order: another device's
// lock (423, with the holder's name read from the staff), a missing lock (423), short stock
// (409), a finished order (409), a stale version (412 with both versions), an unknown order
// (404, the error's own message). Any other failure is raised again unchanged. Never returns.
QCoro::Task<void> raiseOrderWriteRefusal(std::shared_ptr<db::AppDatabase> database,
                                         std::string orderId, std::exception_ptr failure);

// The holder's name for a lock refusal: the staff member's name, none without an id or when
// nobody has that id.
QCoro::Task<std::optional<std::string>> lockHolderName(std::shared_ptr<db::AppDatabase> database,
                                                       std::optional<std::string> employeeId);

}  // namespace kelmor
