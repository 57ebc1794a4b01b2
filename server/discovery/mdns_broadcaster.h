// Announces the LAN server on the local network by DNS-SD ("_kelmor-pos._tcp" with the device,
// the branch and the API base path in its TXT record), trying again every 10 s while the
// platform refuses, until it succeeds or is stopped. Lives on the event-loop thread; hold it in
// a shared_ptr (its attempts keep it alive while they wait for the platform).
#pragma once

#include "core/utils/timer_source.h"
#include "platform/zeroconf_registrar.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

class MdnsBroadcaster : public std::enable_shared_from_this<MdnsBroadcaster> {
public:
    static constexpr const char* kServiceType = "_kelmor-pos._tcp";
    static constexpr const char* kApiBase = "/api/v1/pos";
    static constexpr std::chrono::seconds kRetryInterval{10};

    MdnsBroadcaster(std::shared_ptr<ZeroconfRegistrar> registrar,
                    std::shared_ptr<const TimerSource> timers, const std::string& deviceId,
                    const std::optional<std::string>& branchId, int port);

    // Registers unless already registered; a refused attempt is logged and retried every 10 s.
    // Throws std::logic_error "MdnsBroadcaster already stopped" after stop.
    QCoro::Task<void> start();
    // Ends the broadcaster for good: no more attempts, and the service is withdrawn. Never
    // fails; awaiting it waits for the withdrawal.
    QCoro::Task<void> stop();

    bool isRegistered() const { return registration_.has_value(); }
    // Why the last attempt was refused (the platform's words); empty once registered.
    const std::string& lastFailure() const { return lastFailure_; }
    // Calls `listener` with isRegistered() after each change of it (a registration made, or
    // withdrawn by stop) or of lastFailure(), until unwatch() with the id it answers.
    int watchRegistration(std::function<void(bool)> listener);
    void unwatchRegistration(int id);
    bool isStopped() const { return stopped_; }
    const std::string& instanceName() const { return instanceName_; }
    int port() const { return port_; }
    const std::vector<std::pair<std::string, std::string>>& txt() const { return txt_; }

    // "kelmor-pos-" and the first 8 characters of the device id (all of a shorter one).
    static std::string instanceNameFor(const std::string& deviceId);

private:
    QCoro::Task<void> tryRegister();
    void scheduleRetry();
    QCoro::Task<void> retry();

    const std::shared_ptr<ZeroconfRegistrar> registrar_;
    const std::shared_ptr<const TimerSource> timers_;
    const std::string instanceName_;
    const int port_;
    const std::vector<std::pair<std::string, std::string>> txt_;
    void announceRegistration();

    std::optional<ZeroconfRegistration> registration_;
    std::string lastFailure_;
    std::vector<std::pair<int, std::function<void(bool)>>> registrationWatchers_;
    int nextRegistrationWatcher_ = 0;
    std::unique_ptr<TimerHandle> retryTimer_;
    bool attempting_ = false;
    bool stopped_ = false;
};

}  // namespace kelmor
