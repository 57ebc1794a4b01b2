/*
 * Spreads the bcrypt checks of one PIN over a private thread pool and gathers the matches back in
 * the caller's positions. findMatches either refuses the batch or starts run, which deals the
 * hashes out, queues one checkShare per share and awaits them in turn. The in-flight count is a
 * plain int, so run must raise and lower it on the event loop.
 */
#include "server/features/employees/pin_check_pool.h"

#include "core/utils/thread_checks.h"
#include "server/features/employees/pin_check.h"

#include <QCoroFuture>
#include <QFuture>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace kelmor {

namespace {

// One thread's share of a batch: the PIN and its hashes are copies, so nothing is shared with
// the event loop while it runs.
PinMatches checkShare(const std::string& pin, const std::vector<std::string>& hashes) {
    assertOnWorker();
    PinMatches out;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        // A match does not end the loop, as several hashes may belong to the same PIN. A position
        // is the index within this share; run turns it back into one of the batch.
        switch (checkPin(pin, hashes[i])) {
            case PinCheck::match: out.positions.push_back(i); break;
            case PinCheck::undecided: ++out.undecided; break;
            case PinCheck::noMatch: break;
        }
    }
    return out;
}

}  // namespace

int PinCheckPool::defaultThreadCount() {
    return std::max(1, QThread::idealThreadCount() - 1);
}

// A thread count below 1 becomes 1: with 0, run would make 0 shares and divide by zero in i %
// shares.
PinCheckPool::PinCheckPool(int threadCount, int maxBatches)
    : threadCount_(std::max(1, threadCount)), maxBatches_(std::max(1, maxBatches)),
      pool_(std::make_unique<QThreadPool>()) {
    pool_->setMaxThreadCount(threadCount_);
}

PinCheckPool::~PinCheckPool() {
    pool_->waitForDone();
}

QCoro::Task<PinMatches> PinCheckPool::findMatches(std::string pin,
                                                  std::vector<std::string> hashes) {
    assertOnEventLoop();
    // Decided before anything is queued, so a refusal costs no thread time.
    if (!hashes.empty() && inFlight_ >= maxBatches_) throw PinCheckPoolFull();
    // Not a coroutine itself, so a refusal is thrown by the call and not at the await. run starts
    // at once and raises the count before its first suspension, so the next call already sees it.
    return run(std::move(pin), std::move(hashes));
}

QCoro::Task<PinMatches> PinCheckPool::run(std::string pin, std::vector<std::string> hashes) {
    if (hashes.empty()) co_return PinMatches{};
    ++inFlight_;
    // Gives the place back on every way out, also when a share's exception comes through co_await.
    struct Release {
        int& count;
        ~Release() { --count; }
    } release{inFlight_};

    // No more shares than hashes, so none is empty. Five hashes on three threads are dealt as 0
    // and 3, 1 and 4, 2.
    const std::size_t shares = std::min<std::size_t>(threadCount_, hashes.size());
    std::vector<std::vector<std::string>> split(shares);
    for (std::size_t i = 0; i < hashes.size(); ++i)
        split[i % shares].push_back(std::move(hashes[i]));
    std::vector<QFuture<PinMatches>> running;
    running.reserve(shares);
    for (auto& share : split)
        running.push_back(QtConcurrent::run(pool_.get(), &checkShare, pin, std::move(share)));

    PinMatches all;
    for (std::size_t k = 0; k < shares; ++k) {
        const PinMatches part = co_await running[k];
        // Undoes the dealing: with three shares, index 1 in share 1 is hash 1 + 1 * 3 = 4.
        for (const std::size_t j : part.positions)
            all.positions.push_back(k + j * shares);
        all.undecided += part.undecided;
    }
    // Matches arrive share by share, so hashes 1 and 3 of that example come as 3, 1.
    std::sort(all.positions.begin(), all.positions.end());
    co_return all;
}

}  // namespace kelmor
