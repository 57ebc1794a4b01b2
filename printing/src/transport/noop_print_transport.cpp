/*
 * Appends each array to a vector and completes without ever suspending.
 */
#include "printing/src/transport/noop_print_transport.h"

#include <utility>

namespace kelmor {

QCoro::Task<void> NoopPrintTransport::send(QByteArray bytes) {
    sent_.push_back(std::move(bytes));
    co_return;
}

}  // namespace kelmor
