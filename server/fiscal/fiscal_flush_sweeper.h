// Asks the active fiscal provider, every two minutes, to pass on to the tax operator (OFD) the
// receipts it has not acknowledged yet. A sweep never overlaps another, and a failing one is
// logged and tried again at the next tick.
#pragma once

#include "core/utils/timer_source.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace kelmor {

class FiscalProvider;

// Made with std::make_shared: a sweep under way keeps the sweeper alive. Lives on the event loop.
class FiscalFlushSweeper final : public std::enable_shared_from_this<FiscalFlushSweeper> {
public:
    static constexpr std::chrono::seconds kInterval{120};

    // The provider to flush, looked up afresh at every sweep.
    using ProviderSource = std::function<std::shared_ptr<FiscalProvider>()>;

    explicit FiscalFlushSweeper(ProviderSource activeProvider,
                                const TimerSource& timers = qtTimers(),
                                std::chrono::milliseconds interval = kInterval);

    // Starts the periodic sweep, the first one an interval from now; does nothing while started.
    void start();
    // One sweep; returns at once while another runs. Never fails.
    QCoro::Task<void> sweepOnce();
    // Stops the timer; a sweep under way ends by itself.
    void dispose();

    bool isStarted() const { return static_cast<bool>(timer_); }
    bool isSweeping() const { return sweeping_; }

private:
    ProviderSource activeProvider_;
    const TimerSource& timers_;
    const std::chrono::milliseconds interval_;
    std::unique_ptr<TimerHandle> timer_;
    bool sweeping_ = false;
};

}  // namespace kelmor
