// The platform's DNS-SD service registration: announces a service of this machine on the local
// network by multicast DNS until it is unregistered.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

// The platform refused or could not reach its registration service (no daemon, a name taken,
// bad arguments). Raised across the plugin boundary: callers catch std::exception.
class ZeroconfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ZeroconfService {
    std::string name;  // the instance name
    std::string type;  // "_service._tcp"
    int port = 0;
    // Announced in this order; each value is a byte string (the UTF-8 of a text, as a rule).
    std::vector<std::pair<std::string, std::string>> txt;
};

// Identifies one registration towards the registrar that made it.
using ZeroconfRegistration = std::uint64_t;

class ZeroconfRegistrar {
public:
    virtual ~ZeroconfRegistrar() = default;

    // Completes once the service is announced; raises ZeroconfError when the platform refuses.
    virtual QCoro::Task<ZeroconfRegistration> registerService(ZeroconfService service) = 0;
    // Withdraws the announcement; raises ZeroconfError when that fails. An unknown registration
    // is nothing to do.
    virtual QCoro::Task<void> unregisterService(ZeroconfRegistration registration) = 0;
};

}  // namespace kelmor
