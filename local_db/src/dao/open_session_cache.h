// The open cashier session of each device, remembered on the database worker between writes:
// every order creation needs it, and it changes only when a session opens or closes. An entry
// is trusted only while nothing was written to the sessions table (or rolled back) on this
// connection and no other connection committed since it was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace kelmor::db {

class Db;

class OpenSessionCache {
public:
    // The id of the device's open session (as ShiftsDao::activeForDevice finds it), or none.
    // Worker thread only, like the connection.
    std::optional<std::string> sessionIdOf(Db& db, const std::string& deviceId);
    // The session a write of the device is booked to: its own open one, else the open session
    // that started first (bookingSession). Worker thread only.
    std::optional<std::string> bookingSessionIdOf(Db& db, const std::string& deviceId);

private:
    struct Entry {
        std::optional<std::string> sessionId;
        std::uint64_t stamp = 0;
        std::int64_t dataVersion = 0;
    };
    std::unordered_map<std::string, Entry> entries_;
    std::optional<Entry> firstOpened_;
};

}  // namespace kelmor::db
