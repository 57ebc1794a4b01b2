// The LAN thread's loop: timers, sockets, posted work and wake-ups from other threads, on a real
// thread whose dispatcher is ours, with Qt's own classes on top of it.
#include "server/rest/epoll_event_dispatcher.h"

#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace kelmor;

namespace {

// A thread running its loop on the epoll dispatcher, and a way to run code there.
class EpollThread {
public:
    EpollThread() {
        thread_.setEventDispatcher(new EpollEventDispatcher);
        thread_.start();
        anchor_.moveToThread(&thread_);
    }
    ~EpollThread() {
        run([this] { anchor_.moveToThread(QCoreApplication::instance()->thread()); });
        thread_.quit();
        thread_.wait();
    }

    // Runs `f` on the thread and waits for it.
    template <class F> auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        QMetaObject::invokeMethod(
            &anchor_, [&task] { task(); }, Qt::QueuedConnection);
        return result.get();
    }
    // Runs `f` on the thread without waiting.
    void post(std::function<void()> f) {
        QMetaObject::invokeMethod(&anchor_, std::move(f), Qt::QueuedConnection);
    }
    QThread* thread() { return &thread_; }

private:
    QThread thread_;
    QObject anchor_;
};

bool waitFor(const std::function<bool()>& pred, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        QThread::msleep(1);
    }
    return true;
}

}  // namespace

TEST(EpollEventDispatcher, IsTheThreadsDispatcher) {
    EpollThread t;
    const bool ours = t.run([] {
        return dynamic_cast<EpollEventDispatcher*>(QAbstractEventDispatcher::instance()) != nullptr;
    });
    EXPECT_TRUE(ours);
}

TEST(EpollEventDispatcher, WorkPostedFromAnotherThreadWakesTheWaitingLoop) {
    EpollThread t;
    // The loop has nothing to do and no timer: it sleeps until something arrives.
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i) {
        t.post([&ran] { ran.fetch_add(1); });
        if (i % 50 == 0) QThread::msleep(5);
    }
    EXPECT_TRUE(waitFor([&] { return ran.load() == 200; }));
}

TEST(EpollEventDispatcher, TimersFireOnTimeRepeatAndStop) {
    EpollThread t;
    struct Seen {
        std::atomic<int> singleShots{0};
        std::atomic<qint64> singleShotAfterMs{-1};
        std::atomic<int> ticks{0};
        std::atomic<int> zeroIntervalRuns{0};
    } seen;
    auto* timers = t.run([&seen] {
        auto* owner = new QObject;
        auto* clock = new QElapsedTimer;
        clock->start();
        QTimer::singleShot(30, owner, [&seen, clock] {
            seen.singleShotAfterMs = clock->elapsed();
            seen.singleShots.fetch_add(1);
            delete clock;
        });
        auto* repeating = new QTimer(owner);
        repeating->setInterval(5);
        QObject::connect(repeating, &QTimer::timeout, owner, [&seen, repeating] {
            if (seen.ticks.fetch_add(1) + 1 == 5) repeating->stop();
        });
        repeating->start();
        // A zero-interval timer runs at every pass and keeps the loop from sleeping; it
        // must not starve the others.
        auto* idle = new QTimer(owner);
        idle->setInterval(0);
        QObject::connect(idle, &QTimer::timeout, owner, [&seen, idle] {
            if (seen.zeroIntervalRuns.fetch_add(1) + 1 == 100) idle->stop();
        });
        idle->start();
        return owner;
    });
    EXPECT_TRUE(waitFor([&] { return seen.singleShots.load() == 1 && seen.ticks.load() == 5; }));
    EXPECT_GE(seen.singleShotAfterMs.load(), 30);  // never early
    QThread::msleep(40);
    EXPECT_EQ(seen.ticks.load(), 5);  // stopped means stopped
    EXPECT_EQ(seen.singleShots.load(), 1);
    EXPECT_EQ(seen.zeroIntervalRuns.load(), 100);
    t.run([timers] { delete timers; });
}

TEST(EpollEventDispatcher, ReportsTheTimeLeftOfATimer) {
    EpollThread t;
    const auto [left, afterStop] = t.run([] {
        QTimer timer;
        timer.start(10'000);
        const int before = timer.remainingTime();
        timer.stop();
        return std::pair{before, timer.remainingTime()};
    });
    EXPECT_GT(left, 9'000);
    EXPECT_LE(left, 10'000);
    EXPECT_EQ(afterStop, -1);
}

// Qt moves an object's timers with it, through the dispatchers of both threads.
TEST(EpollEventDispatcher, ATimerMovesWithItsObjectToAnotherThread) {
    EpollThread t;
    int ticksHere = 0;
    QTimer* timer = t.run([&ticksHere] {
        auto* timer = new QTimer;
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, timer, [&ticksHere] { ++ticksHere; });
        timer->start();
        timer->moveToThread(QCoreApplication::instance()->thread());
        return timer;
    });
    EXPECT_TRUE(test::spinUntil([&] { return ticksHere >= 3; }));
    // And back: the epoll side takes it over again.
    std::atomic<int> ticksThere{0};
    QObject::disconnect(timer, &QTimer::timeout, nullptr, nullptr);
    QObject::connect(timer, &QTimer::timeout, timer, [&ticksThere] { ticksThere.fetch_add(1); });
    timer->moveToThread(t.thread());
    EXPECT_TRUE(waitFor([&] { return ticksThere.load() >= 3; }));
    t.run([timer] { delete timer; });
}

// Readiness in both directions: a reply larger than the socket buffers has to wait for the
// write side to drain, again and again.
TEST(EpollEventDispatcher, ServesQtSocketsBothWays) {
    EpollThread t;
    const std::string big(4 * 1024 * 1024, 'x');
    auto* server = t.run([&big] {
        auto* server = new QTcpServer;
        if (!server->listen(QHostAddress::LocalHost, 0)) return server;
        QObject::connect(server, &QTcpServer::newConnection, server, [server, &big] {
            while (QTcpSocket* s = server->nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, &big] {
                    if (s->readAll().contains('\n')) s->write(big.data(), qint64(big.size()));
                });
            }
        });
        return server;
    });
    const quint16 port = t.run([server] { return server->serverPort(); });
    ASSERT_NE(port, 0);

    std::vector<std::unique_ptr<QTcpSocket>> clients;
    std::vector<qint64> received(3, 0);
    for (int i = 0; i < 3; ++i) {
        auto c = std::make_unique<QTcpSocket>();
        c->connectToHost(QHostAddress::LocalHost, port);
        QObject::connect(c.get(), &QTcpSocket::readyRead, c.get(),
                         [&received, i, raw = c.get()] { received[i] += raw->readAll().size(); });
        clients.push_back(std::move(c));
    }
    for (auto& c : clients) {
        ASSERT_TRUE(test::spinUntil([&] { return c->state() == QAbstractSocket::ConnectedState; }));
        c->write("go\n");
    }
    EXPECT_TRUE(test::spinUntil(
        [&] {
            for (qint64 n : received)
                if (n < qint64(big.size())) return false;
            return true;
        },
        20'000));
    for (qint64 n : received)
        EXPECT_EQ(n, qint64(big.size()));
    t.run([server] { delete server; });
}

// Two descriptors ready in one pass: the first one's handler deletes the other's notifier,
// which must then not be told (it is gone).
TEST(EpollEventDispatcher, ANotifierDeletedByAnotherInTheSamePassIsNotTold) {
    EpollThread t;
    int a[2];
    int b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    std::atomic<int> told{0};
    t.run([&] {
        auto* first = new QSocketNotifier(a[0], QSocketNotifier::Read);
        auto* second = new QSocketNotifier(b[0], QSocketNotifier::Read);
        auto* pair = new std::pair<QSocketNotifier*, QSocketNotifier*>(first, second);
        auto handler = [pair, &told](QSocketDescriptor, QSocketNotifier::Type) {
            told.fetch_add(1);
            delete pair->first;
            delete pair->second;
            delete pair;
        };
        QObject::connect(first, &QSocketNotifier::activated, first, handler);
        QObject::connect(second, &QSocketNotifier::activated, second, handler);
        // Both become readable before the loop next looks.
        ASSERT_EQ(::write(a[1], "x", 1), 1);
        ASSERT_EQ(::write(b[1], "x", 1), 1);
    });
    QThread::msleep(50);
    EXPECT_EQ(told.load(), 1);
    for (int fd : {a[0], a[1], b[0], b[1]})
        ::close(fd);
}

// Reads held by a descriptor's owner wait in the kernel, the peer's end of sending with them,
// whatever the notifier does meanwhile (Qt enables and disables its own as it reads); the
// descriptor's writes go on being told. Released, the read is told.
TEST(EpollEventDispatcher, HeldReadsWaitWhateverTheNotifierDoes) {
    EpollThread t;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
    t.run([&] {
        read = new QSocketNotifier(pair[0], QSocketNotifier::Read);
        QObject::connect(read, &QSocketNotifier::activated, read, [&] {
            reads.fetch_add(1);
            read->setEnabled(false);
        });
        EpollEventDispatcher::ofThisThread()->holdReads(pair[0], true);
        ASSERT_EQ(::write(pair[1], "x", 1), 1);
        ::shutdown(pair[1], SHUT_WR);
    });
    QThread::msleep(50);
    t.run([&] {
        read->setEnabled(false);
        read->setEnabled(true);
        write = new QSocketNotifier(pair[0], QSocketNotifier::Write);
        QObject::connect(write, &QSocketNotifier::activated, write, [&] {
            writes.fetch_add(1);
            write->setEnabled(false);
        });
    });
    QThread::msleep(50);
    EXPECT_EQ(reads.load(), 0);
    EXPECT_EQ(writes.load(), 1);

    t.run([&] { EpollEventDispatcher::ofThisThread()->holdReads(pair[0], false); });
    EXPECT_TRUE(test::spinUntil([&] { return reads.load() == 1; }));
    t.run([&] {
        delete read;
        delete write;
    });
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(EpollEventDispatcher, QuitEndsAWaitWithoutTimers) {
    auto t = std::make_unique<EpollThread>();
    t->run([] {});
    QElapsedTimer clock;
    clock.start();
    t.reset();  // quit, then join
    EXPECT_LT(clock.elapsed(), 2'000);
}
