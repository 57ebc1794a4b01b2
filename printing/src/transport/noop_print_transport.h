// A printer that keeps what it is sent in memory: tests, previews and machines without one.
#pragma once

#include "printing/src/transport/print_transport.h"

#include <vector>

namespace kelmor {

class NoopPrintTransport : public PrintTransport {
public:
    // Keeps a copy of the bytes; never fails.
    QCoro::Task<void> send(QByteArray bytes) override;

    // Every byte sequence sent, oldest first. A sender changing its array afterwards leaves
    // these unchanged.
    const std::vector<QByteArray>& sent() const { return sent_; }

private:
    std::vector<QByteArray> sent_;
};

}  // namespace kelmor
