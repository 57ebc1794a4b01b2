// Sets the process's POSIX time zone (TZ) for one test and restores the previous one, so that
// local-time code can be checked under a fixed offset ("UZT-5") or a daylight-saving zone
// ("EST5EDT,M3.2.0,M11.1.0").
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kelmor::test {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace kelmor::test
