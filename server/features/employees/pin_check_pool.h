// The threads that run PIN hash checks, so that a slow bcrypt never holds up the event loop: at
// most one thread fewer than the machine has cores, and a cap on the sign-ins waiting for them.
// Called only on the event-loop thread.
#pragma once

#include <QCoroTask>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class QThreadPool;

namespace kelmor {

// Raised instead of queueing when the cap of waiting sign-ins is reached.
class PinCheckPoolFull : public std::runtime_error {
public:
    PinCheckPoolFull() : std::runtime_error("PIN check queue full") {}
};

struct PinMatches {
    std::vector<std::size_t> positions;  // of the hashes the PIN matched, ascending
    std::size_t undecided = 0;           // hashes that could not be read (malformed)
};

class PinCheckPool {
public:
    // The machine's cores less one, at least one.
    static int defaultThreadCount();
    static constexpr int kDefaultMaxBatches = 16;

    explicit PinCheckPool(int threadCount = defaultThreadCount(),
                          int maxBatches = kDefaultMaxBatches);
    ~PinCheckPool();
    PinCheckPool(const PinCheckPool&) = delete;
    PinCheckPool& operator=(const PinCheckPool&) = delete;

    // Checks the PIN against every hash, the hashes spread over the threads (hash i to share
    // i modulo the number of shares). Throws PinCheckPoolFull at once when `maxBatches` checks
    // are already waiting or running. No hashes: no thread. The pool must outlive the task.
    QCoro::Task<PinMatches> findMatches(std::string pin, std::vector<std::string> hashes);

    int threadCount() const { return threadCount_; }
    int batchesInFlight() const { return inFlight_; }

private:
    QCoro::Task<PinMatches> run(std::string pin, std::vector<std::string> hashes);

    int threadCount_;
    int maxBatches_;
    int inFlight_ = 0;
    std::unique_ptr<QThreadPool> pool_;
};

}  // namespace kelmor
