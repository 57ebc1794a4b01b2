// The application's version information, as the platform reports it.
#pragma once

#include <string>

namespace kelmor {

class AppVersion {
public:
    virtual ~AppVersion() = default;
    virtual std::string version() const = 0;      // e.g. "0.1.0"; empty when unknown
    virtual std::string buildNumber() const = 0;  // e.g. "1"; empty when unknown
};

// A version known when the program was built: the host compiles the project's version in, and
// tests give whatever version they need (an empty one stands for a platform that cannot tell).
class FixedAppVersion final : public AppVersion {
public:
    explicit FixedAppVersion(std::string version, std::string buildNumber = {});
    std::string version() const override { return version_; }
    std::string buildNumber() const override { return buildNumber_; }

private:
    std::string version_;
    std::string buildNumber_;
};

}  // namespace kelmor
