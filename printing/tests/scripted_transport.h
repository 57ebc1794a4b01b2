// A printer transport for dispatcher and printer-test tests: every send does what its script
// says next (succeed, fail transient or for good, or hold until released) and is recorded.
#pragma once

#include "printing/src/transport/print_transport.h"

#include <QCoroTimer>

#include <chrono>
#include <deque>
#include <utility>
#include <vector>

namespace kelmor::test {

// Succeeds once the script is empty.
class ScriptedTransport : public PrintTransport {
public:
    enum class Step { ok, transient, final, hold };

    explicit ScriptedTransport(std::deque<Step> script = {}) : script_(std::move(script)) {}

    QCoro::Task<void> send(QByteArray bytes) override {
        sendStarts.push_back(std::chrono::steady_clock::now());
        Step step = Step::ok;
        if (!script_.empty()) {
            step = script_.front();
            script_.pop_front();
        }
        if (step == Step::hold) {
            while (!released)
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        }
        if (step == Step::transient) throw PrintTransportException("printer busy", true);
        if (step == Step::final) throw PrintTransportException("printer broken", false);
        sent.push_back(std::move(bytes));
    }
    QCoro::Task<void> dispose() override {
        ++disposals;
        co_return;
    }

    std::vector<std::chrono::steady_clock::time_point> sendStarts;
    std::vector<QByteArray> sent;
    bool released = false;
    int disposals = 0;

private:
    std::deque<Step> script_;
};
}  // namespace kelmor::test
