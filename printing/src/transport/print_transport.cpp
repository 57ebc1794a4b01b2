/*
 * Composes the what() text of a failed send, keeping message and flag separately as well, and
 * gives transports a default dispose() that does nothing.
 */
#include "printing/src/transport/print_transport.h"

namespace kelmor {

PrintTransportException::PrintTransportException(const std::string& message, bool transient)
    : std::runtime_error("PrintTransportException(transient=" +
                         std::string(transient ? "true" : "false") + "): " + message),
      message_(message), transient_(transient) {}

QCoro::Task<void> PrintTransport::dispose() {
    co_return;
}

}  // namespace kelmor
