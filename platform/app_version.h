// The application's version information, as the platform reports it.
#pragma once

#include <string>

namespace kelmor {

class AppVersion {
public:
    virtual ~AppVersion() = default;
    virtual std::string version() const = 0;      // e.g. "0.1.0"
    virtual std::string buildNumber() const = 0;  // e.g. "1"
};

}  // namespace kelmor
