/*
 * Turns the exception of a failed order write into the one the client is answered with.
 * raiseOrderWriteRefusal rethrows the failure to sort it by type, and types without a handler pass
 * through untouched. A lock held by another device takes a second step, a database read through
 * lockHolderName, before its answer is thrown.
 */
#include "server/rest/routes/order_write_refusals.h"

#include "core/models/user.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/dao/version_conflict.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/features/orders/optional_text.h"
#include "server/features/orders/order_write_exceptions.h"

#include <nlohmann/json.hpp>

namespace kelmor {

QCoro::Task<std::optional<std::string>> lockHolderName(std::shared_ptr<db::AppDatabase> database,
                                                       std::optional<std::string> employeeId) {
    if (!orders::hasText(employeeId)) co_return std::nullopt;
    // The lambda owns a copy of the id, so the read does not depend on this coroutine's parameter.
    // An unknown user ends as no name, not as an error.
    auto find = [id = *employeeId](db::Db& c) -> std::optional<std::string> {
        std::optional<User> user = db::UsersDao{}.findById(c, id);
        if (!user) return std::nullopt;
        return user->name;
    };
    auto finding = database->run(std::move(find));
    co_return co_await std::move(finding);
}

QCoro::Task<void> raiseOrderWriteRefusal(std::shared_ptr<db::AppDatabase> database,
                                         std::string orderId, std::exception_ptr failure) {
    // Set by one handler; the others leave by throwing, so past the try block it holds a value. It
    // is a copy because the caught exception may end with its handler.
    std::optional<OrderLockHeldByOther> heldByOther;
    try {
        // Needs a non-null `failure`: rethrowing a null exception_ptr is undefined.
        std::rethrow_exception(failure);
    } catch (const OrderLockHeldByOther& e) {
        heldByOther = e;
    } catch (const OrderLockRequired&) {
        throw OrderLockRequired::toApiException(orderId);
    } catch (const StockExceededException& e) {
        throw e.toApiException();
    } catch (const OrderTerminalStateException&) {
        throw OrderTerminalStateException::toApiException(orderId);
    } catch (const db::VersionConflict& e) {
        throw ApiException::preconditionFailed(
            "Version conflict on order " + orderId,
            OrderedJson{{"expectedVersion", e.expected()}, {"currentVersion", e.actual()}});
    } catch (const db::StateError& e) {
        throw ApiException::notFound(e.what());
    }
    // The holder's name needs a read: outside the handler, which cannot wait.
    auto naming = lockHolderName(std::move(database), heldByOther->employeeId());
    const std::optional<std::string> name = co_await std::move(naming);
    throw heldByOther->toApiException(orderId, name);
}

}  // namespace kelmor
