// How far one call to a local fiscal-module service got. The fiscal outbox must tell the three
// apart: a call that was never delivered can be sent again, one that was answered carries the
// module's own verdict, and one in doubt may already have made a receipt that nobody saw.
#pragma once

#include <string_view>

namespace kelmor {

enum class FiscalCallOutcome {
    // Nothing reached the module: the connection was refused or not made in time, or the
    // request was never written (it could not even be built).
    notDelivered,
    // The request (or part of it) was written, and then the connection dropped or no whole
    // answer came in time. The module may have carried it out: sending it again may make a
    // second receipt.
    inDoubt,
    // The module answered with a status and a body, whatever they say.
    answered,
};

// "not delivered", "in doubt", "answered": for log lines and messages.
std::string_view fiscalCallOutcomeName(FiscalCallOutcome outcome);

}  // namespace kelmor
