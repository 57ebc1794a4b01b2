/*
 * Holds the ends of a write: storing its answer inside the transaction and publishing it after the
 * commit. Both do nothing when the answer or bus is absent.
 */
#include "server/features/write_path.h"

#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/event_bus.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

void storeComposedAnswer(db::Db& connection, const std::shared_ptr<AnswerInWrite>& answer,
                         std::string_view recordText, std::int64_t version) {
    if (!answer || !answer->compose) return;
    // Stored over the write's own connection, so a rollback takes the answer with it.
    storeAnswerInWrite(connection, *answer, answer->compose(recordText, version));
}

void announce(EventBus* bus, WsEventType type, OrderedJson payload) {
    if (bus) bus->emitEvent(type, std::move(payload));
}

void announce(EventBus* bus, std::string type, OrderedJson payload) {
    if (bus) bus->emitMessage(WsMessage{.type = std::move(type), .payload = std::move(payload)});
}

}  // namespace kelmor
