// Delivers one cloud outbox entry: CloudOutboxPusher turns the entry into its cloud write (the
// route table of outbox_route.h) through CloudClient::mutate and classifies whatever happens,
// an answer of any status, no answer, a payload that does not read, into a PushResult. It never
// raises and never touches the database: the drainer acts on the result.
#pragma once

#include "core/utils/clock.h"
#include "local_db/src/dao/outbox_dao.h"
#include "server/sync/outbox_route.h"

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class CloudClient;

struct PushResult {
    bool ok = false;                  // the cloud accepted the write (2xx)
    bool retryable = false;           // the failure may heal by itself: an attempt is counted
    std::optional<int> statusCode;    // of the answer; none when there was none
    std::optional<std::int64_t> lsn;  // the cloud's sequence number of the accepted write
    bool conflict = false;            // 409
    std::optional<std::string> code;  // of the 409 body
    std::optional<std::string> currentStatus;     // of the 409 body: the record's status there
    std::optional<std::string> currentSessionId;  // of the 409 body: the cloud's open session
    bool deletedOnCloud = false;  // accepted, but the cloud has the record soft-deleted
    bool sessionAbsent = false;   // a session close the cloud answered 404
    bool unreachable = false;     // no answer at all
    // Nothing was sent: no cashier session is open to book the entry to (MissingDrawer).
    bool awaitingDrawer = false;
    std::optional<std::string> detail;  // the error text the drainer stores and logs
    // The entry's payload with what this push filled in (outbox_route.h), to be kept with the
    // entry while it stays in the outbox; none when the push filled in nothing.
    std::optional<std::string> filledPayload;
};

class OutboxPusher {
public:
    virtual ~OutboxPusher() = default;
    virtual QCoro::Task<PushResult> push(db::OutboxEntryRow entry) = 0;
};

// Asked once for every push, so that the fallbacks follow the open session and the signed-in
// user of the moment; given the entry, so that the session can be the entry's device's.
using OutboxPushContextSource =
    std::function<QCoro::Task<OutboxPushContext>(const db::OutboxEntryRow& entry)>;

class CloudOutboxPusher final : public OutboxPusher {
public:
    // Longer rejected bodies are logged cut to this many characters and "…".
    static constexpr std::size_t kLoggedBodyLimit = 500;

    // The client is shared with the rest of the program; without a context source the context
    // is empty.
    CloudOutboxPusher(std::shared_ptr<CloudClient> client, OutboxPushContextSource contextSource,
                      const Clock& clock = systemClock());

    QCoro::Task<PushResult> push(db::OutboxEntryRow entry) override;

private:
    QCoro::Task<PushResult> dispatch(const db::OutboxEntryRow& entry,
                                     std::optional<std::string>& filledPayload);

    std::shared_ptr<CloudClient> client_;
    OutboxPushContextSource contextSource_;
    const Clock& clock_;
};

}  // namespace kelmor
