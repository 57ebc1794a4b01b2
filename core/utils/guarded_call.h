// Running code where no exception may escape: a Qt slot, a timer callback, the body of a task
// that nobody awaits. An exception that unwinds into Qt's event loop ends the process, and one
// that ends a detached task is silently lost; either way the failure must be logged and stop.
#pragma once

#include "core/utils/logger.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace kelmor {

// The text of the exception being handled; call it inside a catch block only.
inline std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Runs `body`; whatever it throws is logged SEVERE as "<what> failed" and goes no further.
template <class Body>
void guardedCall(const Logger& log, std::string_view what, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        log.severe(std::string(what) + " failed", currentExceptionText());
    }
}

}  // namespace kelmor
