// Stops the server's parts in an order that lets the last local writes reach the database (and
// the cloud, where a drainer runs) before the LAN server and the database close and the
// services are disposed. It runs at most once, whoever asks first: every trigger (a signal, the
// window closing, the stop command) awaits the same run.
#pragma once

#include <QCoroTask>

#include <functional>
#include <memory>

namespace kelmor {

class AsyncLatch;
namespace db {
class AppDatabase;
}

// The parts to stop. Each step takes the part as it is at that moment and does nothing when it
// has none (never built, still being built, failed); an empty step is passed over.
struct ShutdownSteps {
    using Step = std::function<QCoro::Task<void>()>;
    Step stopAnnouncements;  // mDNS
    Step pauseDrainer;
    Step stopPulls;
    Step stopAggregatorPoll;
    Step stopCloudWs;
    Step stopDualPath;
    Step stopPrinting;
    Step flushOutbox;
    Step stopDrainer;
    Step stopLanServer;
    Step stopFiscal;
    // The database of the moment, closed unless it already is.
    std::function<std::shared_ptr<db::AppDatabase>()> database;
    Step disposeServices;
};

class ShutdownSequence : public std::enable_shared_from_this<ShutdownSequence> {
public:
    explicit ShutdownSequence(ShutdownSteps steps) : steps_(std::move(steps)) {}
    virtual ~ShutdownSequence() = default;

    // The first call starts the run; every call, during or after it, completes when it has
    // finished. The run never fails: a failing step is logged and the next one runs.
    QCoro::Task<void> run();
    bool hasStarted() const { return finished_ != nullptr; }

private:
    static QCoro::Task<void> runSteps(std::shared_ptr<ShutdownSequence> self);

    ShutdownSteps steps_;
    std::shared_ptr<AsyncLatch> finished_;
};

}  // namespace kelmor
