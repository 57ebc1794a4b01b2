#include "server/main/log_line_thread.h"

#include <pthread.h>

namespace kelmor {

LogLineThread::LogLineThread(std::function<void()> afterBatch)
    : afterBatch_(std::move(afterBatch)), thread_([this] { run(); }) {}

LogLineThread::~LogLineThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LogLineThread::post(std::function<void()> write) {
    bool wasIdle = false;
    {
        std::lock_guard lock(mutex_);
        wasIdle = queue_.empty();
        queue_.push_back(std::move(write));
        ++posted_;
    }
    // Only the first line of a turn wakes the thread; it gathers the lines that follow.
    if (wasIdle) wake_.notify_one();
}

void LogLineThread::drain() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = posted_;
    if (done_ >= target) return;
    ++draining_;
    wake_.notify_one();  // no gathering while someone waits
    ran_.wait(lock, [&] { return done_ >= target; });
    --draining_;
}

void LogLineThread::run() {
    pthread_setname_np(pthread_self(), "kelmor-log");
    std::vector<std::function<void()>> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, with nothing left
            // The lines logged in the next moment go out in this turn: one wake-up for many
            // lines while the server is busy, instead of one for each.
            wake_.wait_for(lock, kGather, [this] { return stopping_ || draining_ > 0; });
            batch.swap(queue_);
        }
        for (auto& write : batch) {
            try {
                write();
            } catch (...) {
                // Dropped, as a failing sink is.
            }
        }
        if (afterBatch_) {
            try {
                afterBatch_();
            } catch (...) {
                // As a failing line.
            }
        }
        {
            std::lock_guard lock(mutex_);
            done_ += batch.size();
        }
        ran_.notify_all();
        batch.clear();
    }
}

}  // namespace kelmor
