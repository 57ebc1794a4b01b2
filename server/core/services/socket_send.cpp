#include "server/core/services/socket_send.h"

#include <QTcpSocket>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace kelmor {

namespace {

// Sends what the system takes at once, without waiting; the bytes it took.
std::size_t sendNow(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        done += static_cast<std::size_t>(sent);
    }
    return done;
}

// Below this many sockets waking the helpers costs more than it saves.
constexpr std::size_t kSharedSendMinimum = 48;
// The smallest share of the sockets one thread takes at a time.
constexpr std::size_t kSendShare = 16;

// One fan-out's system calls: descriptors in, bytes taken out. Shares are taken by index until
// none is left; the caller waits until every share taken is done.
struct SendRound {
    const char* data = nullptr;
    std::size_t size = 0;
    std::vector<int> fds;
    std::vector<std::size_t> taken;
    std::size_t shares = 0;
    std::atomic<std::size_t> nextShare{0};
    std::atomic<std::size_t> sharesLeft{0};

    // Takes and sends shares until none is left.
    void work() {
        for (std::size_t s = nextShare.fetch_add(1); s < shares; s = nextShare.fetch_add(1)) {
            const std::size_t first = s * fds.size() / shares;
            const std::size_t last = (s + 1) * fds.size() / shares;
            for (std::size_t i = first; i < last; ++i)
                taken[i] = sendNow(fds[i], data, size);
            if (sharesLeft.fetch_sub(1) == 1) sharesLeft.notify_all();
        }
    }
};

// A few threads that wait for rounds. They outlive every caller: the process's end stops them.
class SendHelpers {
public:
    static SendHelpers& instance() {
        static SendHelpers helpers;
        return helpers;
    }

    std::size_t count() const { return threads_.size(); }

    void run(const std::shared_ptr<SendRound>& round) {
        {
            const std::lock_guard lock(mutex_);
            round_ = round;
            ++generation_;
        }
        wake_.notify_all();
        round->work();
        for (std::size_t left = round->sharesLeft.load(); left != 0;
             left = round->sharesLeft.load()) {
            round->sharesLeft.wait(left);
        }
        const std::lock_guard lock(mutex_);
        if (round_ == round) round_.reset();
    }

private:
    SendHelpers() {
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned helpers = cores > 1 ? std::min(3u, cores - 1) : 0u;
        for (unsigned i = 0; i < helpers; ++i)
            threads_.emplace_back([this] { loop(); });
    }
    ~SendHelpers() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }

    void loop() {
        std::uint64_t seen = 0;
        for (;;) {
            std::shared_ptr<SendRound> round;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                round = round_;
            }
            if (round) round->work();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<SendRound> round_;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

void sendOrQueue(QTcpSocket& socket, const char* data, std::size_t size) {
    const qintptr fd = socket.socketDescriptor();
    std::size_t sent = 0;
    if (fd >= 0 && socket.bytesToWrite() == 0) sent = sendNow(static_cast<int>(fd), data, size);
    if (sent < size) socket.write(data + sent, static_cast<qint64>(size - sent));
}

void sendToAll(std::span<QTcpSocket* const> sockets, const char* data, std::size_t size) {
    // Only sockets with nothing waiting in Qt's buffer may be written to directly.
    std::vector<QTcpSocket*> direct;
    direct.reserve(sockets.size());
    for (QTcpSocket* socket : sockets) {
        if (socket->socketDescriptor() >= 0 && socket->bytesToWrite() == 0) {
            direct.push_back(socket);
        } else {
            socket->write(data, static_cast<qint64>(size));
        }
    }
    SendHelpers* helpers = direct.size() < kSharedSendMinimum ? nullptr : &SendHelpers::instance();
    if (!helpers || helpers->count() == 0) {
        for (QTcpSocket* socket : direct)
            sendOrQueue(*socket, data, size);
        return;
    }
    auto round = std::make_shared<SendRound>();
    round->data = data;
    round->size = size;
    round->fds.reserve(direct.size());
    for (QTcpSocket* socket : direct)
        round->fds.push_back(static_cast<int>(socket->socketDescriptor()));
    round->taken.assign(direct.size(), 0);
    // Several shares per thread, so that a thread that wakes late or is preempted leaves its part
    // to the others instead of holding up the round.
    round->shares = std::min(4 * (helpers->count() + 1), direct.size() / kSendShare);
    round->sharesLeft = round->shares;
    helpers->run(round);
    for (std::size_t i = 0; i < direct.size(); ++i) {
        if (round->taken[i] < size) {
            direct[i]->write(data + round->taken[i], static_cast<qint64>(size - round->taken[i]));
        }
    }
}

}  // namespace kelmor
