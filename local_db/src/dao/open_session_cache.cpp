/*
 * Remembers session ids and reuses them only while two marks are unchanged: the change stamp of
 * shifts and the file's data version. Both must match, since the data version does not show this
 * connection's own commits.
 */
#include "local_db/src/dao/open_session_cache.h"

#include "core/rules/booking_session.h"

#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

namespace {

// Moves when another connection commits to the file; our own commits leave it as it is.
std::int64_t dataVersion(Db& db) {
    Statement st = db.prepare("PRAGMA data_version");
    st.step();
    return st.int64At(0);
}

}  // namespace

std::optional<std::string> OpenSessionCache::sessionIdOf(Db& db, const std::string& deviceId) {
    // Both marks are taken before the query, so a change arriving in between leaves the entry with
    // old marks and the next call reads again.
    const std::uint64_t stamp = db.changeStamp("shifts");
    const std::int64_t version = dataVersion(db);
    if (const auto it = entries_.find(deviceId);
        it != entries_.end() && it->second.stamp == stamp && it->second.dataVersion == version) {
        return it->second.sessionId;
    }
    std::optional<std::string> id = ShiftsDao{}.activeIdForDevice(db, deviceId);
    // Having no active session is cached too, as an empty id.
    entries_.insert_or_assign(deviceId, Entry{id, stamp, version});
    return id;
}

std::optional<std::string> OpenSessionCache::bookingSessionIdOf(Db& db,
                                                                const std::string& deviceId) {
    // A device's own session wins; the fallback is the same for all devices, so one entry serves
    // them.
    if (std::optional<std::string> own = sessionIdOf(db, deviceId)) return own;
    const std::uint64_t stamp = db.changeStamp("shifts");
    const std::int64_t version = dataVersion(db);
    if (firstOpened_ && firstOpened_->stamp == stamp && firstOpened_->dataVersion == version)
        return firstOpened_->sessionId;
    const std::vector<Shift> open = ShiftsDao{}.listOpen(db);
    const Shift* first = bookingSession(open, std::nullopt);
    std::optional<std::string> id = first ? std::optional<std::string>(first->id) : std::nullopt;
    firstOpened_ = Entry{id, stamp, version};
    return id;
}

}  // namespace kelmor::db
