/*
 * Runs one loop of rounds and pauses, steered by flags that are meant for the event loop's thread
 * and have no lock. startSoon queues the start, run then loops until disposal, an exception or the
 * loss of its listeners, and askAgain either wakes the pause or leaves a flag for run to read
 * after the round.
 */
#include "server/fiscal/listened_poll.h"

#include "core/utils/guarded_call.h"
#include "core/utils/thread_checks.h"

#include <QMetaObject>
#include <QObject>

namespace kelmor {

// The context and the timers are not owned and must outlive the poll.
ListenedPoll::ListenedPoll(QObject* context, bool enabled, const TimerSource& timers,
                           std::chrono::milliseconds interval)
    : context_(context), enabled_(enabled), timers_(timers), interval_(interval) {}

ListenedPoll::~ListenedPoll() = default;

// Qt tells of a connection from inside connect(), before it returns: the poll starts from the
// event loop instead, where it owns the moment.
void ListenedPoll::startSoon() {
    if (running_ || startQueued_ || disposed_ || !enabled_) return;
    startQueued_ = true;
    // Weak, so a queued start doesn't keep an abandoned poll alive.
    const std::weak_ptr<ListenedPoll> weak = weak_from_this();
    QMetaObject::invokeMethod(
        context_,
        [weak] {
            const auto self = weak.lock();
            if (!self) return;
            self->startQueued_ = false;
            if (self->running_ || self->disposed_ || !self->listened()) return;
            self->running_ = true;
            run(self);
        },
        Qt::QueuedConnection);
}

void ListenedPoll::askAgain() {
    assertOnEventLoop();
    if (disposed_ || !enabled_) return;
    if (!running_) {
        startSoon();
        return;
    }
    if (pause_.waiting()) {
        pause_.wake();
    } else {
        again_ = true;
    }
}

void ListenedPoll::disposePoll() {
    // Waking may let run end and drop its reference, so this one keeps the object until the method
    // returns.
    const auto keep = weak_from_this().lock();
    disposed_ = true;
    pause_.wake();
}

QCoro::Task<void> ListenedPoll::run(std::shared_ptr<ListenedPoll> self) {
    try {
        while (!self->disposed_) {
            // Cleared before the round, so a request made during it skips the next pause.
            self->again_ = false;
            co_await self->round();
            if (self->disposed_ || !self->listened()) break;
            if (self->again_) continue;
            co_await self->pause_.wait(self->timers_, self->interval_);
            if (self->disposed_ || !self->listened()) break;
        }
    } catch (...) {
        self->stoppedBy(currentExceptionText());
    }
    self->running_ = false;
}

}  // namespace kelmor
