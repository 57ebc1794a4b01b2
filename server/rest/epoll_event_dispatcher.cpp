/*
 * Runs the thread's event loop one pass at a time: posted events go out first, then the pass waits
 * for a socket, a wake-up or the next timer, and tells the notifiers and timers concerned. One
 * table entry per descriptor gathers its notifiers, and updateEpoll carries each change of it into
 * the kernel's set. An eventfd in the same set ends the wait when another thread posts work. Only
 * wakeUp and interrupt work through atomics; the tables have no lock, so everything else belongs
 * to the dispatcher's own thread.
 */
#include "server/rest/epoll_event_dispatcher.h"

#include "core/utils/logger.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kelmor {

namespace {

const Logger kEpollDispatcherLog{"rest.loop"};

// Limits one wait's harvest, not the number of connections: the set is level-triggered, so a
// socket left over is reported by a later wait.
constexpr int kReadyBatch = 256;

std::string errnoText(int error) {
    return std::strerror(error);
}

}  // namespace

EpollEventDispatcher::EpollEventDispatcher(WakeOrder order, QObject* parent)
    : QAbstractEventDispatcher(parent), order_(order) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) throw std::runtime_error("epoll_create1: " + errnoText(errno));
    // Non-blocking, so that draining a counter already at zero returns instead of stopping the
    // loop.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        // Kept before close(), which may overwrite errno. The destructor does not run when a
        // constructor throws, so the descriptors are closed by hand.
        const int error = errno;
        ::close(epollFd_);
        throw std::runtime_error("eventfd: " + errnoText(error));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd_;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
        const int error = errno;
        ::close(wakeFd_);
        ::close(epollFd_);
        throw std::runtime_error("epoll_ctl: " + errnoText(error));
    }
    ready_.resize(kReadyBatch);
}

EpollEventDispatcher::~EpollEventDispatcher() {
    ::close(wakeFd_);
    ::close(epollFd_);
}

// Returns true when a wake-up, notifier or timer was handled; events posted before the wait do not
// count by themselves.
bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    // Cleared before any handler runs, so an interrupt() from posted work or from a slot of the
    // two signals is still seen by the check before the wait.
    interrupted_.store(false, std::memory_order_relaxed);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool wait = flags.testFlag(QEventLoop::WaitForMoreEvents);
    const bool withTimers = !flags.testFlag(QEventLoop::X11ExcludeTimers);
    const bool withSockets = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    if (wait) emit aboutToBlock();
    if (interrupted_.load(std::memory_order_acquire)) return false;

    // Zero only looks, -1 waits without limit. With timers excluded their due times must not end
    // the wait.
    int timeout = 0;
    if (wait) timeout = withTimers ? timeoutUntilNextTimer(Clock::now()) : -1;

    int handled = 0;
    if (withSockets) {
        int count = epoll_wait(epollFd_, ready_.data(), static_cast<int>(ready_.size()), timeout);
        if (count < 0) {
            // A signal merely cuts the wait short: the pass goes on with no sockets and still runs
            // its timers.
            if (errno != EINTR)
                kEpollDispatcherLog.severe("epoll_wait failed: " + errnoText(errno));
            count = 0;
        }
        handled += activateSocketNotifiers(count);
    } else {
        // Sockets are left out of this pass: only a wake-up or a timer ends the wait.
        pollfd wake{wakeFd_, POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0) {
            drainWakeUps();
            ++handled;
        }
    }
    if (withTimers) handled += activateTimers();
    return handled > 0;
}

// Works in two steps: the kernel's events are first turned into a list of notifiers, then each is
// told. No handler runs while the events are being read.
int EpollEventDispatcher::activateSocketNotifiers(int count) {
    int handled = 0;
    bool woken = false;
    activations_.clear();
    for (int i = 0; i < count; ++i) {
        const epoll_event& ev = ready_[static_cast<std::size_t>(i)];
        const int fd = ev.data.fd;
        if (fd == wakeFd_) {
            woken = true;
            continue;
        }
        const auto it = watches_.find(fd);
        if (it == watches_.end()) continue;
        const Watch& w = it->second;
        // The kernel reports these two unasked. They go to every notifier of the descriptor, so
        // whichever the owner has enabled leads it to the error.
        const bool failed = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
        // A held read hears only of a failure (a reset), which no answer can outlive.
        if (w.read &&
            (failed || ((ev.events & (EPOLLIN | EPOLLRDHUP)) && !heldReads_.contains(fd))))
            activations_.push_back({w.read, fd});
        if (w.write && (failed || (ev.events & EPOLLOUT))) activations_.push_back({w.write, fd});
        if (w.exception && (failed || (ev.events & EPOLLPRI)))
            activations_.push_back({w.exception, fd});
    }
    if (woken) {
        // Drained before posted work is sent, so that work posted by another thread during the
        // sending signals the eventfd anew.
        drainWakeUps();
        ++handled;
        // Otherwise the posted work waits for the next pass, after the sockets.
        if (order_ == WakeOrder::postedFirst) QCoreApplication::sendPostedEvents();
    }
    // A notifier's handler (or the posted work) may close, disable or delete any other notifier
    // (or its own): each one is looked up again before it is told.
    for (const Activation& a : activations_) {
        const auto it = watches_.find(a.fd);
        if (it == watches_.end()) continue;
        const Watch& w = it->second;
        // The stored pointer may belong to a deleted notifier, so it is only compared until the
        // table confirms it. This also passes over a descriptor number reused by another notifier.
        if (w.read != a.notifier && w.write != a.notifier && w.exception != a.notifier) continue;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(a.notifier, &event);
        ++handled;
    }
    activations_.clear();
    return handled;
}

// One read resets the counter, however many wake-ups it holds. The flag is cleared after the read:
// the other way round, a wake-up in between could have its signal swallowed while the flag stayed
// set, and later ones would write nothing. A wake-up that now falls in between writes nothing
// either, but the thread is awake and sends posted events before it next waits.
void EpollEventDispatcher::drainWakeUps() {
    std::uint64_t count = 0;
    while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    wakePending_.store(false, std::memory_order_release);
}

void EpollEventDispatcher::wakeUp() {
    // Only the first wake-up since the last drain writes: ten events posted to a busy loop cost
    // one system call.
    if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
    const std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// The flag stops a pass that has not reached its wait; the wake-up ends one that is waiting or
// about to.
void EpollEventDispatcher::interrupt() {
    interrupted_.store(true, std::memory_order_release);
    wakeUp();
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int fd = static_cast<int>(notifier->socket());
    if (fd < 0) return;
    // Creates the entry at the first notifier. There is one place per type, so a second read
    // notifier on a descriptor replaces the first.
    Watch& w = watches_[fd];
    switch (notifier->type()) {
        case QSocketNotifier::Read: w.read = notifier; break;
        case QSocketNotifier::Write: w.write = notifier; break;
        case QSocketNotifier::Exception: w.exception = notifier; break;
    }
    updateEpoll(fd, w);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const int fd = static_cast<int>(notifier->socket());
    const auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    Watch& w = it->second;
    // Compared by pointer, so a notifier that was already replaced does not remove its successor.
    if (w.read == notifier) w.read = nullptr;
    if (w.write == notifier) w.write = nullptr;
    if (w.exception == notifier) w.exception = nullptr;
    updateEpoll(fd, w);
}

EpollEventDispatcher* EpollEventDispatcher::ofThisThread() {
    return qobject_cast<EpollEventDispatcher*>(QAbstractEventDispatcher::instance());
}

// Repeating a call changes nothing. A hold set before any notifier exists is remembered and
// applied when one registers.
void EpollEventDispatcher::holdReads(int fd, bool hold) {
    if (fd < 0) return;
    const bool changed = hold ? heldReads_.insert(fd).second : heldReads_.erase(fd) > 0;
    if (!changed) return;
    if (const auto it = watches_.find(fd); it != watches_.end()) updateEpoll(fd, it->second);
}

// Brings the kernel's set in line with the entry. The entry is erased when its last notifier has
// gone, so the caller must not use its reference after this call.
void EpollEventDispatcher::updateEpoll(int fd, Watch& w) {
    if (!w.read && !w.write && !w.exception) {
        // The descriptor may be closed already, which took it out of the set.
        if (w.inEpoll) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        watches_.erase(fd);
        return;
    }
    const bool reading = w.read && !heldReads_.contains(fd);
    // A held read drops EPOLLRDHUP as well, since a peer's end of sending would otherwise wake the
    // loop again and again. With a writer beside it, only EPOLLOUT remains.
    const std::uint32_t events = (reading ? EPOLLIN | EPOLLRDHUP : 0u) | (w.write ? EPOLLOUT : 0u) |
                                 (w.exception ? EPOLLPRI : 0u);
    // An empty mask would not do: the kernel reports errors and hang-ups even then.
    if (events == 0) {
        // Only a held read is watched: out of the set until it is released, the notifier kept.
        if (w.inEpoll) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        w.inEpoll = false;
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    int op = w.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(epollFd_, op, fd, &ev) != 0) {
        // A descriptor closed and opened again under the same number left the set meanwhile
        // (or is in it still, under a notifier that never said goodbye).
        const int error = errno;
        if (error == ENOENT || error == EEXIST) {
            op = error == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
            if (epoll_ctl(epollFd_, op, fd, &ev) == 0) {
                w.inEpoll = true;
                return;
            }
        }
        kEpollDispatcherLog.warning("cannot watch descriptor " + std::to_string(fd) + ": " +
                                    errnoText(errno));
        w.inEpoll = false;
        return;
    }
    w.inEpoll = true;
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject* object) {
    Timer t;
    t.id = timerId;
    // A negative interval counts as zero. The timer type is only kept for registeredTimers; it
    // does not alter when the timer fires.
    t.interval = std::chrono::milliseconds(std::max<qint64>(interval, 0));
    t.type = timerType;
    t.object = object;
    t.due = Clock::now() + t.interval;
    timers_[timerId] = t;
}

bool EpollEventDispatcher::unregisterTimer(int timerId) {
    return timers_.erase(timerId) > 0;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object) {
    return std::erase_if(timers_,
                         [object](const auto& entry) { return entry.second.object == object; }) > 0;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollEventDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> out;
    for (const auto& [id, t] : timers_) {
        if (t.object == object)
            out.append(TimerInfo(id, static_cast<int>(t.interval.count()), t.type));
    }
    return out;
}

int EpollEventDispatcher::remainingTime(int timerId) {
    const auto it = timers_.find(timerId);
    if (it == timers_.end()) return -1;
    const auto left = it->second.due - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so 0.3 ms left reads as 1 and zero means due.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

int EpollEventDispatcher::timeoutUntilNextTimer(Clock::time_point now) const {
    std::optional<Clock::time_point> first;
    for (const auto& [id, t] : timers_) {
        // A timer whose handler is running may be overdue again; counting it would give a nested
        // loop a timeout of zero and make it spin.
        if (t.firing) continue;
        if (!first || t.due < *first) first = t.due;
    }
    if (!first) return -1;
    if (*first <= now) return 0;
    // Rounded up: epoll's wait is in milliseconds, and a timer must not fire early.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*first - now).count());
}

int EpollEventDispatcher::activateTimers() {
    if (timers_.empty()) return 0;
    const Clock::time_point now = Clock::now();
    // The due timers are listed first because handlers may change the table. Sorting makes the
    // earliest fire first, with the id deciding ties.
    std::vector<std::pair<Clock::time_point, int>> due;
    for (const auto& [id, t] : timers_) {
        if (!t.firing && t.due <= now) due.emplace_back(t.due, id);
    }
    std::sort(due.begin(), due.end());
    int handled = 0;
    // Each timer fires at most once per pass, and not while its own event is being handled; a
    // handler may stop, restart or delete any timer (its own included).
    for (const auto& [when, id] : due) {
        auto it = timers_.find(id);
        // A changed due time means that an earlier handler restarted this timer, or that a nested
        // loop fired it already.
        if (it == timers_.end() || it->second.firing || it->second.due != when) continue;
        Timer& t = it->second;
        if (t.interval.count() == 0) {
            // Due again at once: the next pass does not sleep but fires it again.
            t.due = now;
        } else {
            // Counted from the due time, so small delays do not add up: with 100 ms due at 1000
            // and handled at 1030, the next is 1100. Handled at 1250, 1100 has passed and the next
            // is 1350.
            t.due += t.interval;
            if (t.due <= now) t.due = now + t.interval;  // fallen behind: no burst to catch up
        }
        t.firing = true;
        QObject* const object = t.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++handled;
        // The handler may have removed the entry, so the old reference is not used again.
        it = timers_.find(id);
        if (it != timers_.end()) it->second.firing = false;
    }
    return handled;
}

}  // namespace kelmor
