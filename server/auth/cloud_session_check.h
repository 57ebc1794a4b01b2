// How a service that calls the cloud on its own asks whether the server holds a cloud session.
// While it holds none, such a service sends nothing that needs one: every call would be refused,
// and an ended session's calls must stop.
#pragma once

#include <QCoroTask>

#include <functional>

namespace kelmor {

// Answers whether a session is held; empty: the service does not ask (always held).
using CloudSessionCheck = std::function<QCoro::Task<bool>()>;

// The check's answer; true without a check, false when asking fails.
inline QCoro::Task<bool> cloudSessionHeld(CloudSessionCheck check) {
    if (!check) co_return true;
    bool held = false;
    try {
        QCoro::Task<bool> asking = check();
        held = co_await std::move(asking);
    } catch (...) {
        held = false;
    }
    co_return held;
}

}  // namespace kelmor
