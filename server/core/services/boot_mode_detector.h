// Tells a machine that has never been set up (it must sign in before anything else) from one
// that has been (the operator may go on without signing in): a usable stored token, or a
// catalogue kept in the database.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <string>

namespace kelmor {

class Clock;
class TokenStorage;

namespace db {
class AppDatabase;
}

enum class BootMode { coldStart, warmDegraded };

std::string toString(BootMode mode);

class BootModeDetector {
public:
    // A token that expired less than this long ago still counts: its refresh token may still
    // renew it, and the branch it served is still this machine's.
    static constexpr std::int64_t kExpiredTokenGraceSeconds = 30LL * 24 * 3600;

    BootModeDetector(std::shared_ptr<TokenStorage> tokens,
                     std::shared_ptr<db::AppDatabase> database, const Clock& clock);

    // Both answers are always worked out and logged on "boot_mode". Raises what the database
    // raises; a token store that cannot be read answers no token.
    QCoro::Task<BootMode> detect();

private:
    QCoro::Task<bool> hasValidToken();
    QCoro::Task<bool> hasLocalData();

    std::shared_ptr<TokenStorage> tokens_;
    std::shared_ptr<db::AppDatabase> database_;
    const Clock& clock_;
};

}  // namespace kelmor
