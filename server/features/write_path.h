// How a unit of work writes. Every feature service (orders, payments, money, sessions,
// reservations, tables, customers, kitchen) follows these steps, and each points here:
//
// 1. The checks and the write run in one closure on the database worker, in one transaction
//    (AppDatabase::transaction): what was checked still holds when it is written, and a refusal
//    thrown half way undoes what was written before it.
// 2. The cloud learns of the write through its outbox entry, enqueued in the same transaction:
//    a record is never stored without its entry, nor an entry without its record.
// 3. A request with an Idempotency-Key hands the write an AnswerInWrite. The route sets its
//    composer (only the route knows the answer's shape); the write stores the answer it makes
//    last in the same transaction, so that a retry after a crash is answered with the write
//    that committed instead of writing again.
// 4. Transactions queued together share one commit (group commit): nobody is answered, and
//    nothing is announced, before that commit.
// 5. The event bus hears of the write after the commit, on the event loop: a write undone never
//    reaches a terminal, and an announcement never holds the transaction open.
//
// What survives a kill: an answered write committed with its outbox entry and its stored
// answer, so after a restart the entry is still sent and a retry with the same key gets the
// stored answer (writes keyed by their own ids find the stored record and answer it as a
// replay). A write killed before its commit left nothing behind: its retry writes it once. An
// announcement lost to a kill is not sent again: terminals read afresh when they reconnect.
//
// Refusals are the kinds of server/core/refusals.h, thrown before or inside the transaction.
#pragma once

#include "core/utils/json_fwd.h"
#include "core/ws/ws_message.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelmor {

class EventBus;
struct AnswerInWrite;

namespace db {
class Db;
}

// Inside the write's transaction, last: stores the request's answer when the route handed one
// with a composer; `recordText` is the written record's JSON text, `version` its version.
void storeComposedAnswer(db::Db& connection, const std::shared_ptr<AnswerInWrite>& answer,
                         std::string_view recordText, std::int64_t version);

// After the commit: publishes on the bus; nothing without one.
void announce(EventBus* bus, WsEventType type, OrderedJson payload);
void announce(EventBus* bus, std::string type, OrderedJson payload);

}  // namespace kelmor
