// A thread of its own that writes the log's lines in the order they were handed over: a line
// costs the event loop a copy instead of a system call (or a wait on a slow disk or terminal)
// for every record. A line reaches its file or console at most a few milliseconds later; one
// that someone waits for (drain) at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelmor {

class LogLineThread {
public:
    // `afterBatch` runs on the thread after each turn's lines (say, one flush for all of them).
    explicit LogLineThread(std::function<void()> afterBatch = {});
    // Runs what was handed over and not yet run, then stops.
    ~LogLineThread();
    LogLineThread(const LogLineThread&) = delete;
    LogLineThread& operator=(const LogLineThread&) = delete;

    // Runs `write` on the thread after everything handed over before it. What it throws is
    // dropped: a failing line must never reach the code that logged.
    void post(std::function<void()> write);
    // Returns once everything handed over before the call has run.
    void drain();

private:
    void run();

    static constexpr std::chrono::milliseconds kGather{2};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ran_;
    std::function<void()> afterBatch_;
    std::vector<std::function<void()>> queue_;
    std::uint64_t posted_ = 0;
    std::uint64_t done_ = 0;
    int draining_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kelmor
