// The Linux DNS-SD registration: the Avahi daemon, reached through its client library. The
// library's calls wait for the daemon over D-Bus, so all of them run on a thread of this
// registrar's own, never on the event loop. Without a running daemon every registration fails
// ("Daemon not running"); the caller tries again later.
#pragma once

#include "platform/zeroconf_registrar.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace kelmor {

class AvahiZeroconfRegistrar final : public ZeroconfRegistrar {
public:
    // A registration that the daemon has not announced within establishTimeout fails.
    explicit AvahiZeroconfRegistrar(
        std::chrono::milliseconds establishTimeout = std::chrono::seconds(10));
    // Withdraws what is still registered and ends the thread.
    ~AvahiZeroconfRegistrar() override;
    AvahiZeroconfRegistrar(const AvahiZeroconfRegistrar&) = delete;
    AvahiZeroconfRegistrar& operator=(const AvahiZeroconfRegistrar&) = delete;

    QCoro::Task<ZeroconfRegistration> registerService(ZeroconfService service) override;
    QCoro::Task<void> unregisterService(ZeroconfRegistration registration) override;

    class Worker;

private:
    std::unique_ptr<Worker> worker_;
    std::atomic<ZeroconfRegistration> nextId_{1};
};

}  // namespace kelmor
