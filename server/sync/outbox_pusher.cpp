/*
 * Sends one outbox entry to the cloud and turns the outcome into a PushResult. push wraps
 * dispatch, which parses the payload, asks for the context, builds the route and sends the write.
 * An answer is sorted by its status into delivered or refused, while an exception thrown on the
 * way is sorted by its type in failed, so the caller reads flags instead of catching. The payload
 * text that was filled in travels beside the result, because it must outlive a send that throws.
 */
#include "server/sync/outbox_pusher.h"

#include "api_client/src/cloud_client.h"
#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "local_db/src/dao/outbox_dao.h"
#include "sync_engine/src/mappers/missing_cloud_context.h"

#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <stdexcept>
#include <string_view>

namespace kelmor {

namespace {

const Logger kOutboxPusherLog{"outbox_pusher"};

namespace outbox = db::outbox;

// The entity types whose parent may not have reached the cloud yet: their 404 may heal.
constexpr std::array<std::string_view, 13> kRetryableNotFound{
    outbox::kOrder,         outbox::kOrderStatus, outbox::kOrderItems,  outbox::kOrderTable,
    outbox::kOrderWaiter,   outbox::kOrderNotes,  outbox::kOrderLabel,  outbox::kOrderGuests,
    outbox::kOrderCustomer, outbox::kPayment,     outbox::kTableStatus, outbox::kDebtRepayment,
    outbox::kCashMovement};

bool isRetryableNotFound(std::string_view entityType) {
    for (const std::string_view type : kRetryableNotFound) {
        if (type == entityType) return true;
    }
    return false;
}

// Refusals that pass by themselves: the request took too long, or too many came at once.
bool isTransientRefusal(int status) {
    return status == 408 || status == 429;
}

std::string keyOf(const db::OutboxEntryRow& entry) {
    return entry.entityType + "/" + entry.entityId;
}

// At most `limit` characters (not bytes: a cut never splits a character), then "…".
std::string cutForLog(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte
        // The cut falls on the first byte of the character after the limit. With limit 2, "aéb" is
        // cut at byte 3: "a" is byte 0, "é" is bytes 1 and 2, and "b" would be the third
        // character. Text of exactly `limit` characters never gets here and is returned without
        // the ellipsis.
        if (chars == limit) return text.substr(0, i) + "…";
        ++chars;
    }
    return text;
}

std::string bodyForLog(const OrderedJson& body) {
    if (body.is_null()) return "<empty>";
    // A string body is logged without JSON quotes and escapes. The replace handler matters for the
    // rest: by default dump throws on invalid UTF-8, and logging a refusal would then turn it into
    // an exception.
    const std::string text = body.is_string()
                                 ? body.get<std::string>()
                                 : body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    return cutForLog(text, CloudOutboxPusher::kLoggedBodyLimit);
}

// Unlike a missing or non-string value, an empty string is returned as it stands.
std::optional<std::string> textAt(const OrderedJson& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Shared by refused and failedCall, so a 409 gives the same conflict fields whether the client
// returns it or throws it. Fields the body does not carry stay unset, and retryable is not
// touched.
void readConflict(PushResult& result, const OrderedJson& body) {
    result.conflict = true;
    result.statusCode = 409;
    result.code = textAt(body, "code");
    result.currentStatus = textAt(body, "currentStatus");
    result.currentSessionId = textAt(body, "currentSessionId");
}

// A number written as a float is truncated, so 12.0 gives 12. A number inside a string, such as
// "12", gives nothing.
std::optional<std::int64_t> numberAt(const OrderedJson& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return it->get<std::int64_t>();
}

// "lsn" is read just when "cloudLsn" is missing or not a number. A delivery without either is
// still ok, with lsn unset. A "deletedAt" that is present but null does not mark the record as
// deleted.
PushResult delivered(const CloudResponse& response) {
    PushResult result{.ok = true, .statusCode = response.status};
    result.lsn = numberAt(response.body, "cloudLsn");
    if (!result.lsn) result.lsn = numberAt(response.body, "lsn");
    if (response.body.is_object()) {
        const auto deleted = response.body.find("deletedAt");
        result.deletedOnCloud = deleted != response.body.end() && !deleted->is_null();
    }
    return result;
}

// Sorts an answer outside 200–299 by status and, for 404, by entity type too: a session close
// reports sessionAbsent, while a type listed in kRetryableNotFound is retryable. A status that
// matches no branch, such as 422, leaves the result with its status code alone.
PushResult refused(const db::OutboxEntryRow& entry, const OutboxRoute& route,
                   const CloudResponse& response) {
    const int status = response.status;
    kOutboxPusherLog.warning("cloud rejected " + route.method + " " + route.path + " (" +
                             std::to_string(status) + ") for " + keyOf(entry) + ": " +
                             bodyForLog(response.body));
    PushResult result{.statusCode = status};
    if (status == 401 || status == 403) {
        result.retryable = true;
        result.detail = "auth failure (" + std::to_string(status) + ") on " + keyOf(entry);
    } else if (status == 404 && entry.entityType == outbox::kSessionClose) {
        result.sessionAbsent = true;
    } else if (status == 404 && isRetryableNotFound(entry.entityType)) {
        result.retryable = true;
        result.detail = "remote dependency not found for " + keyOf(entry);
    } else if (status == 409) {
        readConflict(result, response.body);
        result.detail = textAt(response.body, "detail");
    } else if (isTransientRefusal(status)) {
        result.retryable = true;
    }
    return result;
}

// An error without a response means no answer came back: the result is both retryable and
// unreachable and has no status code to judge. With a response, the status decides: 503 is
// retryable, 422 is not, and 409 is read as a conflict.
PushResult failedCall(const db::OutboxEntryRow& entry, const CloudClientError& error) {
    const std::string message = error.what();
    if (!error.response()) {
        kOutboxPusherLog.fine("unreachable on push " + keyOf(entry) + ": " + message);
        return PushResult{.retryable = true, .unreachable = true, .detail = message};
    }
    const CloudResponse& response = *error.response();
    const int status = response.status;
    kOutboxPusherLog.warning("push of " + keyOf(entry) + " failed (" + std::to_string(status) +
                             "): " + message + ": " + bodyForLog(response.body));
    PushResult result{.statusCode = status, .detail = message};
    if (status == 409) {
        readConflict(result, response.body);
    } else {
        result.retryable =
            status >= 500 || status == 401 || status == 403 || isTransientRefusal(status);
    }
    return result;
}

// Rethrows the stored exception to sort it by type, so the order of the handlers matters:
// std::invalid_argument is a std::exception, and placed below that handler it would come out as
// retryable. Unroutable entries and those the mapper rejects do not set retryable; missing context
// and unexpected errors do.
PushResult failed(const db::OutboxEntryRow& entry, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MissingCloudContext& e) {
        kOutboxPusherLog.warning(std::string("outbox push deferred (missing cloud context): ") +
                                 e.what());
        // The pointer form of dynamic_cast gives null for any other kind of missing context, so
        // awaitingDrawer is set for MissingDrawer alone.
        const bool drawer = dynamic_cast<const MissingDrawer*>(&e) != nullptr;
        return PushResult{.retryable = true, .awaitingDrawer = drawer, .detail = e.what()};
    } catch (const CloudClientError& e) {
        return failedCall(entry, e);
    } catch (const UnroutableOutboxEntry& e) {
        kOutboxPusherLog.warning("unroutable entry " + std::to_string(entry.id) + " (" +
                                 entry.entityType + "): " + e.what());
        return PushResult{.detail = e.what()};
    } catch (const std::invalid_argument& e) {
        kOutboxPusherLog.warning("mapper rejected entry " + std::to_string(entry.id) + ": " +
                                 e.what());
        return PushResult{.detail = e.what()};
    } catch (const std::exception& e) {
        kOutboxPusherLog.warning("unexpected error pushing entry " + std::to_string(entry.id) +
                                     ": " + e.what(),
                                 e.what());
        return PushResult{.retryable = true, .detail = e.what()};
    } catch (...) {
        kOutboxPusherLog.warning("unexpected error pushing entry " + std::to_string(entry.id) +
                                 ": unknown error");
        return PushResult{.retryable = true, .detail = "unknown error"};
    }
}

// Empty text stands for an object without fields. JSON of another kind, such as an array, throws
// before anything is sent, and push turns that into a result through failed.
OrderedJson payloadObject(const db::OutboxEntryRow& entry) {
    if (entry.payload.empty()) return OrderedJson::object();
    OrderedJson payload = parseJson(entry.payload);
    if (!payload.is_object()) {
        throw std::runtime_error("payload of entry " + std::to_string(entry.id) +
                                 " is not a JSON object");
    }
    return payload;
}

}  // namespace

CloudOutboxPusher::CloudOutboxPusher(std::shared_ptr<CloudClient> client,
                                     OutboxPushContextSource contextSource, const Clock& clock)
    : client_(std::move(client)), contextSource_(std::move(contextSource)), clock_(clock) {}

// Takes the entry by value, so this coroutine owns it while dispatch works on a reference to it
// across its suspensions.
QCoro::Task<PushResult> CloudOutboxPusher::push(db::OutboxEntryRow entry) {
    // Declared outside the try: if the send throws after dispatch has set this, the text is still
    // here for the classified result.
    std::optional<std::string> filledPayload;
    std::exception_ptr failure;
    try {
        QCoro::Task<PushResult> dispatching = dispatch(entry, filledPayload);
        PushResult answered = co_await std::move(dispatching);
        answered.filledPayload = std::move(filledPayload);
        co_return answered;
    } catch (...) {
        failure = std::current_exception();
    }
    PushResult classified = failed(entry, failure);
    classified.filledPayload = std::move(filledPayload);
    co_return classified;
}

QCoro::Task<PushResult> CloudOutboxPusher::dispatch(const db::OutboxEntryRow& entry,
                                                    std::optional<std::string>& filledPayload) {
    const OrderedJson payload = payloadObject(entry);
    // A blank key counts as none. The fallback depends on the entry id alone, so entry 7 sends
    // "outbox-7" at each push and a repeat carries the same key. Trimming serves the test only; a
    // stored key is sent unchanged.
    const std::string key = entry.idempotencyKey && !trimWhitespace(*entry.idempotencyKey).empty()
                                ? *entry.idempotencyKey
                                : "outbox-" + std::to_string(entry.id);
    OutboxPushContext context;
    if (contextSource_) {
        QCoro::Task<OutboxPushContext> asking = contextSource_(entry);
        context = co_await std::move(asking);
    }
    // An exception thrown up to this point leaves filledPayload unset, as no body has gone out
    // yet. Without a context source, the route is built with an empty context.
    const OutboxRoute route = buildOutboxRoute(entry, payload, context, clock_);
    CloudWrite write{.method = route.method,
                     .path = route.path,
                     .idempotencyKey = key,
                     .data = route.body,
                     .queryParameters = route.query};
    // The version makes the write conditional: If-Match asks the cloud to apply it only if the
    // record still matches. Routes without a version send no such header.
    if (route.version) write.extraHeaders.set("If-Match", std::to_string(*route.version));
    // From here on the cloud may receive the body: every later push must send the same.
    if (route.filledPayload) filledPayload = encodeJson(*route.filledPayload);
    QCoro::Task<CloudResponse> sending = client_->mutate(std::move(write));
    const CloudResponse response = co_await std::move(sending);
    if (response.status >= 200 && response.status < 300) co_return delivered(response);
    co_return refused(entry, route, response);
}

}  // namespace kelmor
