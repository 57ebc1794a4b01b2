/*
 * Builds the texts stored with outbox entries: entity keys, dead-letter reasons and idempotency
 * keys. The recovery and reconcile keys depend only on the id, so repeating a request gives the
 * same key, while an enqueue without a usable key gets a random one.
 */
#include "local_db/src/tables/outbox_entries_table.h"

#include <QUuid>

#include <algorithm>
#include <cctype>

namespace kelmor::db::outbox {

namespace {
std::string concat(std::string_view a, std::string_view b) {
    std::string text;
    text.reserve(a.size() + b.size());
    text.append(a).append(b);
    return text;
}
}  // namespace

std::string entityKey(std::string_view entityType, std::string_view entityId) {
    return concat(entityType, "|").append(entityId);
}

std::string maxAttemptsReason(std::int64_t attemptLimit, std::string_view lastError) {
    return concat(kMaxAttemptsReasonPrefix, " (")
        .append(std::to_string(attemptLimit))
        .append(") exceeded: ")
        .append(lastError);
}

// The prefix has to supply the opening parenthesis, since the closing one is added after the
// status.
std::string poisonReason(int httpStatus, std::string_view detail) {
    return concat(kPoisonReasonPrefix, std::to_string(httpStatus)).append("): ").append(detail);
}

std::string parentDeadLetteredReason(std::string_view parentType, std::string_view parentId) {
    return concat(kParentReasonPrefix, entityKey(parentType, parentId)).append(" dead-lettered");
}

std::string sessionOpenRecoveryKey(std::string_view sessionId) {
    return concat("session-open-recovery-", sessionId);
}

std::string reconcileOrderKey(std::string_view orderId) {
    return concat("reconcile-order-", orderId);
}

std::string reconcilePaymentKey(std::string_view paymentId) {
    return concat("reconcile-payment-", paymentId);
}

std::string idempotencyKeyForEnqueue(const std::optional<std::string>& given) {
    // The null test comes first because given is dereferenced next. An empty string counts as
    // blank, as all_of is true for an empty range.
    const bool blank = !given || std::all_of(given->begin(), given->end(),
                                             [](unsigned char c) { return std::isspace(c) != 0; });
    // A key with any visible character is kept unchanged, surrounding spaces included.
    if (!blank) return *given;
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

}  // namespace kelmor::db::outbox
