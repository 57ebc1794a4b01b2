// The platform's view of the machine's network connections: which kinds are active now, and a
// report whenever that changes.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelmor {

// The kinds a monitor reports; a machine with no active connection reports {kNone}.
namespace connection_kinds {
inline constexpr const char* kWifi = "wifi";
inline constexpr const char* kEthernet = "ethernet";
inline constexpr const char* kMobile = "mobile";
inline constexpr const char* kVpn = "vpn";
inline constexpr const char* kOther = "other";
inline constexpr const char* kNone = "none";
}  // namespace connection_kinds

class ConnectivityMonitor {
public:
    using SubscriptionId = std::uint64_t;
    using KindsListener = std::function<void(const std::vector<std::string>& kinds)>;
    using ErrorListener = std::function<void(const std::string& error)>;

    virtual ~ConnectivityMonitor() = default;

    // The active connection kinds now. Raises std::exception when the platform cannot say.
    virtual QCoro::Task<std::vector<std::string>> check() = 0;
    // From now on, each list of kinds that differs from the one before goes to onKinds and each
    // failure of the platform's reports to onError, on the event-loop thread, until unsubscribe.
    virtual SubscriptionId subscribe(KindsListener onKinds, ErrorListener onError) = 0;
    virtual void unsubscribe(SubscriptionId id) = 0;
};

}  // namespace kelmor
