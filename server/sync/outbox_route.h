// Where and how one cloud outbox entry is written to the cloud: the method, path, query, body
// and "If-Match" of its entity type, with the payload checks of each route. The route depends on
// the entity type alone; the entry's operation is only logged elsewhere.
#pragma once

#include "api_client/src/cloud_request.h"
#include "core/utils/clock.h"
#include "core/utils/json_fwd.h"
#include "local_db/src/dao/outbox_dao.h"
#include "sync_engine/src/mappers/missing_cloud_context.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelmor {

// What a push may fill in where an entry's payload names none: the open cashier session and
// the employee of the branch at the time of the push.
struct OutboxPushContext {
    std::optional<std::string> cashierSessionId;
    std::optional<std::string> employeeId;
    bool operator==(const OutboxPushContext&) const = default;
};

struct OutboxRoute {
    std::string method;  // "POST", "PATCH" or "PUT"
    std::string path;    // relative to the cloud API endpoint
    OrderedJson body;
    CloudParams query;
    std::optional<std::int64_t> version;  // sent as "If-Match"
    // The payload with what the route filled in at this push (the context's session and
    // employee, the time of a record that names none), when it filled in anything. Kept with
    // the entry, it makes every later push send this same body.
    std::optional<OrderedJson> filledPayload;
};

// An order or payment that names no cashier session (or employee) while none is open anywhere
// to book it to: the session that opens next heals it, so it waits rather than fails.
class MissingDrawer : public MissingCloudContext {
public:
    using MissingCloudContext::MissingCloudContext;
};

// An entity type that no route writes; no retry can change that.
class UnroutableOutboxEntry : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The route of the entry whose payload is given (an object; the empty payload counts as {}).
// Raises MissingCloudContext when the session, employee or debtor the route needs is known
// neither to the payload nor to the context (MissingDrawer for a session or employee);
// std::invalid_argument (MapperRefusal among them) for a payload that no retry can make routable,
// and for an id that cannot be a path segment; UnroutableOutboxEntry for an unknown entity type;
// what the record readers raise for a payload that does not read.
OutboxRoute buildOutboxRoute(const db::OutboxEntryRow& entry, const OrderedJson& payload,
                             const OutboxPushContext& context, const Clock& clock = systemClock());

}  // namespace kelmor
