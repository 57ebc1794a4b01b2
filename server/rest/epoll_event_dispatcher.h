// The event dispatcher of the LAN thread: waits with epoll, so a wake-up costs the same whether
// the thread watches five connections or five hundred (Qt's own dispatchers poll every watched
// socket at every wake-up). Timers, socket notifiers, posted events, wake-ups and interrupts as
// Qt's dispatchers have them.
#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sys/epoll.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelmor {

class EpollEventDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT
public:
    // What a wake-up that finds both work posted to the thread and sockets ready handles first.
    enum class WakeOrder {
        // The sockets: what peers sent reaches the thread's owner as soon as it can.
        socketsFirst,
        // The posted work: a message posted before a peer's data arrived is not overtaken by
        // the answer to it.
        postedFirst,
    };

    // Throws std::runtime_error when the kernel refuses an epoll instance or an eventfd.
    explicit EpollEventDispatcher(WakeOrder order = WakeOrder::socketsFirst,
                                  QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

    // The dispatcher of the calling thread when it is one of these, else null.
    static EpollEventDispatcher* ofThisThread();

    // While a descriptor's reads are held its read notifier is not told of anything that
    // arrives, nor of the peer's end of sending: the kernel keeps both until they are released.
    // Its owner (not Qt, which enables and disables the notifier as it reads) decides; the owner
    // must release the hold before the descriptor is closed, since its number is used again.
    void holdReads(int fd, bool hold);

private:
    using Clock = std::chrono::steady_clock;

    struct Watch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        QSocketNotifier* exception = nullptr;
        bool inEpoll = false;
    };
    struct Timer {
        int id = 0;
        std::chrono::milliseconds interval{0};
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        Clock::time_point due{};
        bool firing = false;  // its event is being handled (a nested loop must not fire it again)
    };

    void updateEpoll(int fd, Watch& watch);
    // Milliseconds until the first timer that may fire is due, -1 when there is none.
    int timeoutUntilNextTimer(Clock::time_point now) const;
    int activateSocketNotifiers(int count);
    int activateTimers();
    void drainWakeUps();

    WakeOrder order_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> interrupted_{false};
    std::unordered_map<int, Watch> watches_;
    std::unordered_set<int> heldReads_;
    std::unordered_map<int, Timer> timers_;
    std::vector<epoll_event> ready_;
    struct Activation {
        QSocketNotifier* notifier;
        int fd;
    };
    std::vector<Activation> activations_;
};

}  // namespace kelmor
