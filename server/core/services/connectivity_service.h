// Whether the cloud API answers: a probe at start and every 30 s, each published as a
// ConnectivityState. The outbox reconnect service drains at once when the state turns online;
// the monitoring window shows it as a badge and in its cloud section.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/timer_source.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class CloudClient;

enum class ConnectivityStatus { unknown, online, offline };

struct ConnectivityState {
    ConnectivityStatus status = ConnectivityStatus::unknown;
    DateTime at;                                       // local time the state was made
    std::optional<std::string> error;                  // offline only
    std::optional<std::chrono::milliseconds> latency;  // online only

    static ConnectivityState unknown(DateTime at);
    static ConnectivityState online(std::chrono::milliseconds latency, DateTime at);
    static ConnectivityState offline(std::string error, DateTime at);

    bool operator==(const ConnectivityState&) const = default;
};

// Made with std::make_shared: a probe keeps the service alive until it ends.
class ConnectivityService final : public QObject,
                                  public std::enable_shared_from_this<ConnectivityService> {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kInterval{30};
    static constexpr std::chrono::seconds kReceiveTimeout{4};

    explicit ConnectivityService(std::shared_ptr<CloudClient> client,
                                 const TimerSource& timers = qtTimers());
    ~ConnectivityService() override;

    // Probes once at once (not waited for) and then every 30 s; a second call does nothing.
    void start();
    // Cancels the timer; later results only update the last state.
    void stop();
    bool isStarted() const { return static_cast<bool>(timer_); }

    // One probe, published when it ends (unless a probe started later ended first).
    QCoro::Task<void> probe();
    // `unknown` until the first probe ends.
    const ConnectivityState& lastState() const { return last_; }

signals:
    void states(const kelmor::ConnectivityState& state);

private:
    static QCoro::Task<void> probeDetached(std::shared_ptr<ConnectivityService> self);
    void publish(std::uint64_t probe, ConnectivityState state);

    std::shared_ptr<CloudClient> client_;
    const TimerSource& timers_;
    std::unique_ptr<TimerHandle> timer_;
    ConnectivityState last_;
    std::uint64_t nextProbe_ = 0;
    std::uint64_t publishedProbe_ = 0;  // the newest probe whose state was kept
    bool stopped_ = false;
};

}  // namespace kelmor
