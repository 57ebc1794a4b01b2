// Checks for a newer release at start and then periodically, and tells whoever listens what it
// found. A found version ends the checking until the scheduler is rebuilt: there is nothing
// more to learn until it is installed.
#pragma once

#include "updater/updater_state.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QTimer;

namespace kelmor {

class UpdaterScheduler : public QObject {
    Q_OBJECT
public:
    using Progress = std::function<void(int percent)>;
    // The version text of an available newer release, or none.
    using Check = std::function<QCoro::Task<std::optional<std::string>>(Progress)>;

    static constexpr std::chrono::milliseconds kInterval{120'000};

    explicit UpdaterScheduler(Check check, std::chrono::milliseconds interval = kInterval,
                              QObject* parent = nullptr);
    ~UpdaterScheduler() override;

    // Runs one check at once (not awaited) and then one every interval. Does nothing while
    // started.
    void start();
    // Cancels the timer and closes the stream: later states still change, nobody hears them.
    void stop();
    bool isStarted() const { return timer_ != nullptr; }

    // One check. Returns at once, changing nothing, while another check runs or once a newer
    // version was found. A check's failure becomes the error phase and is not raised.
    QCoro::Task<void> tickOnce();

    const UpdaterState& state() const { return state_; }

signals:
    // Every later state, until stop(); no replay.
    void stateChanged(const kelmor::UpdaterState& state);

private:
    void publish(UpdaterState next);
    QCoro::Task<void> tickDetached();

    Check check_;
    std::chrono::milliseconds interval_;
    UpdaterState state_;
    QTimer* timer_ = nullptr;
    bool busy_ = false;
    bool closed_ = false;
    // Lets a running check notice that the scheduler went away while it awaited.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelmor
