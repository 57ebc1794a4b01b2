// The HTTP answers of the refusals of the units of work (server/core/refusals.h and the order
// write path's own refusals): the one place their statuses, titles and extension keys are
// chosen, so that a terminal sees one wording for one refusal whichever route it met.
#pragma once

#include "server/rest/api_exception.h"

#include <QCoroTask>

#include <exception>
#include <optional>
#include <string>

namespace kelmor {

// The answer to the failure when it is a refusal (an ApiException is its own answer); none for
// any other failure.
std::optional<ApiException> refusalAnswer(std::exception_ptr failure);

// Raises the answer to a failed write of the order: the refusals above, a stale version (412
// "Version conflict on order <id>" with both versions) and an unknown order (404, the error's
// own message). Any other failure is raised again unchanged.
[[noreturn]] void raiseOrderWriteRefusal(const std::string& orderId, std::exception_ptr failure);
// As raiseOrderWriteRefusal for the creation of the order, where the data layer's state error
// means the id is taken (409 "Order <id> already exists"): a retry with its key was answered by
// the idempotency stage, so this is another order under the same id.
[[noreturn]] void raiseOrderCreateRefusal(const std::string& orderId, std::exception_ptr failure);

// Awaits a write of the order and answers its refusals as raiseOrderWriteRefusal does.
template <class T>
QCoro::Task<T> answeringOrderRefusals(std::string orderId, QCoro::Task<T> write) {
    std::exception_ptr failure;
    try {
        co_return co_await std::move(write);
    } catch (...) {
        failure = std::current_exception();
    }
    raiseOrderWriteRefusal(orderId, failure);
}

}  // namespace kelmor
