// What the fiscal module's probe and the fiscal queue's counts share: a question asked while
// somebody listens. The first listener starts it (its first round goes out as soon as the event
// loop runs), each round is followed by a pause, and once nobody listens it asks no further
// question. A round may be asked for at once, cutting the pause short; a disposed poll asks
// nothing more.
#pragma once

#include "core/utils/timer_source.h"
#include "server/fiscal/timer_wait.h"

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <string>

class QObject;

namespace kelmor {

// Made with std::make_shared (through the class that derives from it): a round under way keeps
// the poll alive until it ends.
class ListenedPoll : public std::enable_shared_from_this<ListenedPoll> {
public:
    bool isRunning() const { return running_; }

protected:
    // `context`: the object the start is queued on. A disabled poll never asks anything.
    ListenedPoll(QObject* context, bool enabled, const TimerSource& timers,
                 std::chrono::milliseconds interval);
    virtual ~ListenedPoll();

    // Whether anybody listens now.
    virtual bool listened() const = 0;
    // One question and its result, given to the listeners unless the poll was disposed
    // meanwhile. An exception ends the polling and is handed to stoppedBy().
    virtual QCoro::Task<void> round() = 0;
    virtual void stoppedBy(const std::string& error) = 0;

    // Starts from the event loop unless it runs, is about to, or was disposed.
    void startSoon();
    // Asks again at once: the pause is cut short, and a round under way is followed by the
    // next one at once.
    void askAgain();
    // Asks nothing more; a round under way ends without a result.
    void disposePoll();
    bool disposed() const { return disposed_; }

private:
    static QCoro::Task<void> run(std::shared_ptr<ListenedPoll> self);

    QObject* context_;
    const bool enabled_;
    const TimerSource& timers_;
    const std::chrono::milliseconds interval_;
    TimerWait pause_;
    bool running_ = false;
    bool startQueued_ = false;
    bool again_ = false;
    bool disposed_ = false;
};

}  // namespace kelmor
