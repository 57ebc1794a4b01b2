/*
 * Builds the push context in three steps: the entry's payload yields a device id and a session id,
 * one database read turns these into up to two shifts, and the sign-in or a shift's cashier then
 * gives the employee. The session id in the context comes from the open shift; the shift the
 * payload names serves just to find the cashier. A lookup that finds nothing leaves its field
 * unset instead of failing the push.
 */
#include "server/sync/outbox_push_context_reader.h"

#include "core/models/shift.h"
#include "core/rules/booking_session.h"
#include "core/utils/json_parse.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace kelmor {

namespace {

// An absent key, a value that is not a string and an empty string all count as not named. A
// payload that is not an object, such as the null used for empty text, ends at the first check.
std::optional<std::string> payloadTextOf(const OrderedJson& payload, const char* key) {
    if (!payload.is_object()) return std::nullopt;
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

struct PushSessions {
    std::optional<Shift> booked;  // the session the payload names
    std::optional<Shift> open;    // the session a write of the device would be booked to now
};

}  // namespace

OutboxPushContextReader::OutboxPushContextReader(DatabaseSource database, SignedInUser signedInUser)
    : database_(std::move(database)), signedInUser_(std::move(signedInUser)) {}

QCoro::Task<OutboxPushContext> OutboxPushContextReader::contextOf(db::OutboxEntryRow entry) const {
    const OrderedJson payload =
        entry.payload.empty() ? OrderedJson() : parseJsonOrDiscarded(entry.payload);
    const std::optional<std::string> device = payloadTextOf(payload, "deviceId");
    const std::optional<std::string> bookedId = payloadTextOf(payload, "cashierSessionId");
    PushSessions sessions;
    const std::shared_ptr<db::AppDatabase> database = database_ ? database_() : nullptr;
    if (database && !database->isClosed()) {
        // The lambda owns copies of both ids, so it does not depend on the locals of this
        // coroutine.
        auto read = [device, bookedId](db::Db& c) {
            const db::ShiftsDao shifts;
            PushSessions found;
            if (bookedId) found.booked = shifts.findById(c, *bookedId);
            const std::vector<Shift> open = shifts.listOpen(c);
            if (const Shift* picked = bookingSession(open, device)) found.open = *picked;
            return found;
        };
        QCoro::Task<PushSessions> reading = database->read(std::move(read));
        sessions = co_await std::move(reading);
    }
    OutboxPushContext context;
    if (sessions.open) context.cashierSessionId = sessions.open->id;
    const std::optional<std::string> user = signedInUser_ ? signedInUser_() : std::nullopt;
    // The cashier of the drawer the entry is booked to, rather than of one opened since.
    const std::optional<Shift>& drawer = sessions.booked ? sessions.booked : sessions.open;
    // An empty user id counts as signed out. With neither a user nor a shift that has a cashier,
    // employeeId stays unset.
    if (user && !user->empty()) {
        context.employeeId = user;
    } else if (drawer && !drawer->userId.empty()) {
        context.employeeId = drawer->userId;
    }
    co_return context;
}

}  // namespace kelmor
