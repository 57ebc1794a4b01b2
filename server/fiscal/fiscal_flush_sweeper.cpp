/*
 * Keeps a repeating timer that asks the current fiscal provider to flush its receipts. start()
 * arms the timer, a tick launches sweepOnce() as a detached coroutine, and dispose() drops the
 * timer. The sweeping_ flag links the sweeps: a call that arrives while one is suspended in the
 * flush returns at once.
 */
#include "server/fiscal/fiscal_flush_sweeper.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "fiscal_client/core/fiscal_provider.h"

#include <string>

namespace kelmor {

namespace {

const Logger kFiscalFlushSweeperLog{"fiscal_flush_sweeper"};

QCoro::Task<void> sweepDetached(std::shared_ptr<FiscalFlushSweeper> sweeper) {
    co_await sweeper->sweepOnce();
}

}  // namespace

FiscalFlushSweeper::FiscalFlushSweeper(ProviderSource activeProvider, const TimerSource& timers,
                                       std::chrono::milliseconds interval)
    : activeProvider_(std::move(activeProvider)), timers_(timers), interval_(interval) {}

void FiscalFlushSweeper::start() {
    assertOnEventLoop();
    if (timer_) return;
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(interval_).count();
    kFiscalFlushSweeperLog.info("start (interval=" + std::to_string(minutes) + "daq)");
    // The sweeper owns the timer, so a strong reference in the callback would form a cycle that
    // keeps both alive.
    const std::weak_ptr<FiscalFlushSweeper> weak = weak_from_this();
    timer_ = timers_.every(interval_, [weak] {
        if (auto self = weak.lock()) sweepDetached(std::move(self));
    });
}

QCoro::Task<void> FiscalFlushSweeper::sweepOnce() {
    assertOnEventLoop();
    if (sweeping_) co_return;
    sweeping_ = true;
    // Keeps the object alive while the flush is awaited, since sweeping_ is still written
    // afterwards.
    const auto self = shared_from_this();
    try {
        const std::shared_ptr<FiscalProvider> provider = activeProvider_();
        if (provider) co_await provider->flushToOfd();
    } catch (...) {
        const std::string error = currentExceptionText();
        kFiscalFlushSweeperLog.warning("OFD flush yiqildi: " + error, error);
    }
    sweeping_ = false;
}

void FiscalFlushSweeper::dispose() {
    assertOnEventLoop();
    timer_.reset();
    kFiscalFlushSweeperLog.info("disposed");
}

}  // namespace kelmor
