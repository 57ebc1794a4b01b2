/*
 * Sorts a caught failure into an HTTP answer by raising it again and letting the catch clauses
 * pick by type. refusalAnswer() knows the refusals that mean the same on any route.
 * raiseOrderWriteRefusal() asks it first and then handles the data layer's errors, which need the
 * order id or the context of a write. raiseOrderCreateRefusal() takes one of those errors out
 * beforehand, since it means something else for a new order, and leaves the rest to the write
 * version.
 */
#include "server/rest/refusal_answers.h"

#include "core/utils/json_text.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/dao/version_conflict.h"
#include "server/core/refusals.h"
#include "server/features/orders/optional_text.h"
#include "server/features/orders/order_write_exceptions.h"
#include "server/features/reservations/reservation_service.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

constexpr const char* kTablesTakenTitle = "Tanlangan stol shu vaqtga allaqachon bron qilingan";

ApiException answerOf(int status, const char* title, const Refusal& refusal) {
    const OrderedJson* details = refusal.details();
    // Without details the extensions are a null JSON value, not an empty object; problemBody skips
    // whatever is not an object.
    return ApiException(status, title, refusal.message(), details ? *details : OrderedJson());
}

std::string orderText(const std::string& orderId) {
    return "Order " + orderId;
}

}  // namespace

// The failure must hold an exception, as raising a null pointer again is undefined. Clauses are
// tried from the top, so a type derived from another one listed here has to stand above it, or it
// would get the base type's answer.
std::optional<ApiException> refusalAnswer(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        return e;
    } catch (const TablesAlreadyBooked& e) {
        return answerOf(409, kTablesTakenTitle, e);
    } catch (const RequestInvalid& e) {
        return answerOf(400, "Bad Request", e);
    } catch (const NotPermitted& e) {
        return answerOf(403, "Forbidden", e);
    } catch (const RecordNotFound& e) {
        return answerOf(404, "Not Found", e);
    } catch (const StateConflict& e) {
        return answerOf(409, "Conflict", e);
    } catch (const StaleVersion& e) {
        return answerOf(412, "Precondition Failed", e);
    } catch (const ServiceUnavailable& e) {
        return answerOf(503, "Service Unavailable", e);
    } catch (const StockExceededException& e) {
        return ApiException::conflict("Insufficient stock for product " + e.productId() +
                                          ": requested " + formatAmount(e.requested()) +
                                          ", available " + formatAmount(e.available()),
                                      OrderedJson{{"code", "stock_exceeded"},
                                                  {"productId", e.productId()},
                                                  {"available", e.available()}});
    } catch (const OrderLockRequired& e) {
        return ApiException::locked(orderText(e.orderId()) +
                                    " requires an active lock for items edit");
    } catch (const OrderLockHeldByOther& e) {
        return ApiException::locked(
            orderText(e.orderId()) + " is locked by another device",
            OrderedJson{{"heldBy", e.deviceId()},
                        {"heldByEmployeeId", orders::textOrNull(e.employeeId())},
                        {"heldByEmployeeName", orders::textOrNull(e.employeeName())},
                        {"expiresAt", e.expiresAt().toIsoString()}});
    } catch (const OrderTerminalStateException& e) {
        return ApiException::conflict(orderText(e.orderId()) + " is in a terminal state",
                                      OrderedJson{{"code", "order_terminal"}});
    } catch (...) {
        // Not a refusal. The exception ends here, but the caller's pointer still holds it and can
        // raise it again.
        return std::nullopt;
    }
}

void raiseOrderWriteRefusal(const std::string& orderId, std::exception_ptr failure) {
    if (std::optional<ApiException> answer = refusalAnswer(failure)) throw *answer;
    try {
        // Anything that is neither of the two types below leaves the function from this line, with
        // its original type.
        std::rethrow_exception(failure);
    } catch (const db::VersionConflict& e) {
        throw ApiException::preconditionFailed(
            "Version conflict on order " + orderId,
            OrderedJson{{"expectedVersion", e.expected()}, {"currentVersion", e.actual()}});
    } catch (const db::StateError& e) {
        // For a write to an existing order a state error reads as an unknown id;
        // raiseOrderCreateRefusal catches the same type earlier and answers 409.
        throw ApiException::notFound(e.what());
    }
    std::rethrow_exception(failure);  // not reached: the try raised it again
}

void raiseOrderCreateRefusal(const std::string& orderId, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const db::StateError&) {
        throw ApiException::conflict("Order " + orderId + " already exists");
    } catch (...) {
    }
    // The empty catch above only ended that attempt at sorting. The failure is still held and goes
    // through the full list here, where a state error can no longer turn up.
    raiseOrderWriteRefusal(orderId, failure);
}

}  // namespace kelmor
