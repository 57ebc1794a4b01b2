// What one wake-up of the server's event loop costs its thread, by the number of connections it
// watches. Every terminal keeps a connection open, and each time the loop wakes (a request
// arrives, the database worker hands back a result) Qt's dispatcher asks the kernel about every
// watched socket again: the price of a wake-up grows with the terminals, however little
// the wake-up has to do. Against it, in the same run, a readiness-based wait (epoll) on the same
// sockets, woken the same way: what the wake-up costs when only ready sockets are reported.
//
// A thread outside the loop wakes it 2,000 times a second (a posted event; for epoll, an
// eventfd), as the write load of a branch at rush hour does; reported: the waiting thread's CPU
// per wake-up and the kernel's part of it. The sockets are idle keep-alive connections.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelmor {
namespace {

constexpr int kWakesPerSecond = 2000;
constexpr auto kRunTime = std::chrono::seconds(1);

struct ThreadTimes {
    double cpu = 0.0;
    double system = 0.0;
};

ThreadTimes threadTimes() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9,
            static_cast<double>(usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_stime.tv_usec) / 1e6};
}

// Idle connections over loopback, the server's ends watched by the loop as the HTTP server's are.
class IdleConnections {
public:
    explicit IdleConnections(int count) {
        if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("listen");
        for (int i = 0; i < count; ++i) {
            auto client = std::make_unique<QTcpSocket>();
            client->connectToHost(QHostAddress::LocalHost, server_.serverPort());
            if (!client->waitForConnected(5000) || !server_.waitForNewConnection(5000))
                throw std::runtime_error("connect");
            QTcpSocket* accepted = server_.nextPendingConnection();
            QObject::connect(accepted, &QTcpSocket::readyRead, accepted,
                             [accepted] { accepted->readAll(); });
            accepted_.push_back(accepted);
            clients_.push_back(std::move(client));
        }
    }
    const std::vector<QTcpSocket*>& watched() const { return accepted_; }

private:
    QTcpServer server_;
    std::vector<std::unique_ptr<QTcpSocket>> clients_;
    std::vector<QTcpSocket*> accepted_;
};

class WakeCounter : public QObject {
public:
    long heard = 0;
    bool event(QEvent* e) override {
        if (e->type() != QEvent::User) return QObject::event(e);
        ++heard;
        return true;
    }
};

// Calls `wake` kWakesPerSecond times a second until `stop`.
std::thread waker(std::atomic<bool>& stop, std::function<void()> wake) {
    return std::thread([&stop, wake = std::move(wake)] {
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            next += std::chrono::nanoseconds(1'000'000'000 / kWakesPerSecond);
            std::this_thread::sleep_until(next);
            wake();
        }
    });
}

void report(benchmark::State& state, long wakes, ThreadTimes before, ThreadTimes after) {
    state.counters["wakes"] = static_cast<double>(wakes);
    state.counters["cpu_us_per_wake"] =
        wakes > 0 ? 1e6 * (after.cpu - before.cpu) / static_cast<double>(wakes) : 0.0;
    state.counters["system_us_per_wake"] =
        wakes > 0 ? 1e6 * (after.system - before.system) / static_cast<double>(wakes) : 0.0;
}

// Arguments: the watched connections; 0 Qt's event loop, 1 epoll on the same sockets.
void BM_LoopWake(benchmark::State& state) {
    const int sockets = static_cast<int>(state.range(0));
    const bool epoll = state.range(1) == 1;
    IdleConnections connections(sockets);
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        long wakes = 0;
        ThreadTimes before{};
        ThreadTimes after{};
        if (!epoll) {
            WakeCounter counter;
            std::thread thread = waker(stop, [&counter] {
                QCoreApplication::postEvent(&counter, new QEvent(QEvent::User));
            });
            QEventLoop settle;
            QTimer::singleShot(100, &settle, &QEventLoop::quit);
            settle.exec();
            const long from = counter.heard;
            before = threadTimes();
            QEventLoop loop;
            QTimer::singleShot(kRunTime, &loop, &QEventLoop::quit);
            loop.exec();
            after = threadTimes();
            wakes = counter.heard - from;
            stop = true;
            thread.join();
        } else {
            const int queue = epoll_create1(EPOLL_CLOEXEC);
            const int bell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            epoll_event ring{};
            ring.events = EPOLLIN;
            ring.data.fd = bell;
            epoll_ctl(queue, EPOLL_CTL_ADD, bell, &ring);
            for (QTcpSocket* socket : connections.watched()) {
                epoll_event watch{};
                watch.events = EPOLLIN;
                watch.data.fd = static_cast<int>(socket->socketDescriptor());
                epoll_ctl(queue, EPOLL_CTL_ADD, watch.data.fd, &watch);
            }
            std::thread thread = waker(stop, [bell] {
                const std::uint64_t one = 1;
                (void)!write(bell, &one, sizeof one);
            });
            const auto until = std::chrono::steady_clock::now() + kRunTime;
            before = threadTimes();
            epoll_event ready[64];
            while (std::chrono::steady_clock::now() < until) {
                const int n = epoll_wait(queue, ready, 64, 10);
                for (int i = 0; i < n; ++i) {
                    if (ready[i].data.fd != bell) continue;
                    std::uint64_t count = 0;
                    if (read(bell, &count, sizeof count) == sizeof count) ++wakes;
                }
            }
            after = threadTimes();
            stop = true;
            thread.join();
            close(bell);
            close(queue);
        }
        state.SetIterationTime(std::chrono::duration<double>(kRunTime).count());
        report(state, wakes, before, after);
    }
}
BENCHMARK(BM_LoopWake)
    ->ArgNames({"sockets", "epoll"})
    ->ArgsProduct({{0, 50, 200}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor
