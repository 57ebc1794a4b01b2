/*
 * Fetches from the cloud the list of entities changed since a given sequence number, and the
 * records behind it: orders, payments, the debt ledger and cashier sessions. The classes share no
 * state beyond the HTTP client, and each call stands alone. They differ in how they report
 * failure: the manifest fetch throws, the order, payment and ledger pullers log a warning and
 * return none, and the session puller separates a session that does not exist from an answer it
 * could not get.
 */
#include "server/sync/manifest_client.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/debts_endpoint.h"
#include "core/utils/guarded_call.h"
#include "core/utils/json_values.h"
#include "core/utils/logger.h"
#include "core/utils/path_segment.h"
#include "local_db/src/dao/outbox_dao.h"
#include "sync_engine/src/mappers/aggregator_order_mapper.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <stdexcept>

namespace kelmor {

namespace {

const Logger kManifestClientLog{"order_puller"};

// Only absence gives none here; a value that is found goes through the strict reader, in contrast
// to lenientTime below, which turns an unreadable value into none.
std::optional<std::string> optionalText(const OrderedJson& json, std::string_view key) {
    const OrderedJson* value = json::find(json, key);
    if (!value) return std::nullopt;
    return json::readText(*value, key);
}

std::optional<double> optionalAmount(const OrderedJson& json, std::string_view key) {
    const OrderedJson* value = json::find(json, key);
    if (!value) return std::nullopt;
    return json::readAmount(*value, key);
}

// A time the cloud may leave out or write in a form of its own: unreadable is absent.
std::optional<DateTime> lenientTime(const OrderedJson& json, std::string_view key) {
    const OrderedJson* value = json::find(json, key);
    if (!value || !value->is_string()) return std::nullopt;
    return DateTime::tryParseIso(value->get_ref<const std::string&>());
}

const OrderedJson& required(const OrderedJson& json, std::string_view key) {
    const OrderedJson* value = json::find(json, key);
    if (!value) json::throwMissing(key);
    return *value;
}

// The type, id and sequence number must be present, or the entry throws and takes the whole page
// with it. deletedAt is set only when the cloud sends it.
ManifestEntry entryFromJson(const OrderedJson& json) {
    if (!json.is_object()) json::throwWrongType("entries", "an object", json);
    ManifestEntry entry{.entityType = json::readText(required(json, "entityType"), "entityType"),
                        .entityId = json::readText(required(json, "entityId"), "entityId"),
                        .lsn = json::readInteger(required(json, "lsn"), "lsn")};
    if (const OrderedJson* deleted = json::find(json, "deletedAt"))
        entry.deletedAt = json::readDateTime(*deleted, "deletedAt");
    return entry;
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes outside ASCII.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The default-made result stands for an answer that could not be had, so the defaults of
// CloudSessionResult must keep that meaning.
CloudSessionResult unavailable() {
    return CloudSessionResult{};
}

}  // namespace

// Built by the outbox's own key function, so that a manifest entry and an outbox row for the same
// entity are spelled alike and can be matched.
std::string ManifestEntry::key() const {
    return db::outbox::entityKey(entityType, entityId);
}

// ---- manifest ----

CloudManifestClient::CloudManifestClient(std::shared_ptr<CloudClient> client)
    : client_(std::move(client)) {}

// Gives one page of at most kPageLimit requested entries. Any failure throws, including a single
// unreadable entry, so the caller never gets part of a page along with a mark that lies beyond
// what was read.
QCoro::Task<ManifestPage> CloudManifestClient::fetch(std::string branchId, std::int64_t sinceLsn) {
    CloudRequestOptions options;
    options.query = {{"branchId", branchId},
                     {"sinceLsn", std::to_string(sinceLsn)},
                     {"limit", std::to_string(kPageLimit)}};
    QCoro::Task<CloudResponse> call = client_->http().get("/api/v1/pos/sync/manifest", options);
    const CloudResponse response = co_await std::move(call);
    if (response.status != 200 || !response.body.is_object())
        throw std::runtime_error("manifest fetch failed: " + std::to_string(response.status));
    // The mark starts at the caller's own position: asked from 120, an answer without highWaterLsn
    // gives back 120 and not 0, which would send the next fetch to the beginning.
    ManifestPage page{.highWaterLsn = sinceLsn};
    if (const OrderedJson* entries = json::find(response.body, "entries")) {
        if (!entries->is_array()) json::throwWrongType("entries", "a list", *entries);
        page.entries.reserve(entries->size());
        for (const OrderedJson& element : *entries)
            page.entries.push_back(entryFromJson(element));
    }
    if (const OrderedJson* high = json::find(response.body, "highWaterLsn"))
        page.highWaterLsn = json::readInteger(*high, "highWaterLsn");
    co_return page;
}

// ---- orders ----

CloudOrderPuller::CloudOrderPuller(std::shared_ptr<CloudClient> client, std::string deviceId)
    : client_(std::move(client)), deviceId_(std::move(deviceId)) {}

// None covers a failed call, an answer that is not an order and an id that pathSegment refuses,
// since the path is built inside the try. The caller cannot tell these apart.
QCoro::Task<std::optional<Order>> CloudOrderPuller::fetchOrder(std::string orderId) {
    try {
        QCoro::Task<CloudResponse> call =
            client_->http().get("/api/v1/pos/orders/" + pathSegment(orderId));
        const CloudResponse response = co_await std::move(call);
        const OrderedJson& body = response.body;
        if (response.status != 200 || !body.is_object()) co_return std::nullopt;
        const auto id = body.find("id");
        if (id == body.end() || !id->is_string()) co_return std::nullopt;
        std::string displayNumber;
        // The first key that holds text wins: with displayNumber null and orderNumber "A-17" the
        // result is "A-17". With neither, the number stays empty and the order is still returned.
        for (const char* key : {"displayNumber", "orderNumber"}) {
            const auto it = body.find(key);
            if (it != body.end() && it->is_string()) {
                displayNumber = it->get<std::string>();
                break;
            }
        }
        co_return AggregatorOrderMapper::fromCloudJson(body, deviceId_, displayNumber);
    } catch (...) {
        const std::string error = currentExceptionText();
        kManifestClientLog.warning("order pull " + orderId + " failed: " + error, error);
    }
    co_return std::nullopt;
}

// ---- payments ----

Payment paymentFromCloudJson(const OrderedJson& json, const std::string& deviceId) {
    if (!json.is_object()) json::throwWrongType("payment", "an object", json);
    Payment payment;
    payment.id = json::readText(required(json, "id"), "id");
    // Taken from the caller and not from the cloud's record.
    payment.deviceId = deviceId;
    payment.orderId = json::readText(required(json, "orderId"), "orderId");
    payment.cashierSessionId = optionalText(json, "cashierSessionId");
    payment.amount = json::readAmount(required(json, "amount"), "amount");
    const std::string method = json::readText(required(json, "method"), "method");
    // The method is put in lower case first, so that "CASH" is looked up as "cash", and wrapped as
    // JSON because the enum reader takes a JSON value.
    payment.method = json::readEnum<PaymentType>(OrderedJson(lower(method)));
    payment.referenceNumber = optionalText(json, "referenceNumber");
    payment.createdAt = json::readDateTime(required(json, "createdAt"), "createdAt");
    return payment;
}

CloudPaymentPuller::CloudPaymentPuller(std::shared_ptr<CloudClient> client)
    : client_(std::move(client)) {}

// An empty list and none mean different things: the first says that the cloud has no payments for
// the order, the second that they could not be read. One unreadable payment gives up the whole
// list, so a partial one is never returned.
QCoro::Task<std::optional<std::vector<Payment>>>
CloudPaymentPuller::fetchByOrder(std::string orderId, std::string deviceId) {
    try {
        QCoro::Task<CloudResponse> call =
            client_->http().get("/api/v1/pos/payments/order/" + pathSegment(orderId));
        const CloudResponse response = co_await std::move(call);
        if (response.status != 200 || response.body.is_null()) co_return std::nullopt;
        if (!response.body.is_array()) json::throwWrongType("payments", "a list", response.body);
        std::vector<Payment> payments;
        payments.reserve(response.body.size());
        for (const OrderedJson& element : response.body)
            payments.push_back(paymentFromCloudJson(element, deviceId));
        co_return payments;
    } catch (...) {
        const std::string error = currentExceptionText();
        kManifestClientLog.warning("payment pull for order " + orderId + " failed: " + error,
                                   error);
    }
    co_return std::nullopt;
}

// ---- debt ledger ----

CloudDebtLedgerPuller::CloudDebtLedgerPuller(std::shared_ptr<DebtsEndpoint> endpoint)
    : endpoint_(std::move(endpoint)) {}

// complete is false when the cloud cut the list short; a transaction missing from such a snapshot
// may still exist in the cloud.
QCoro::Task<std::optional<DebtLedgerSnapshot>> CloudDebtLedgerPuller::fetchLedger() {
    try {
        QCoro::Task<DebtManifest> call = endpoint_->manifest();
        DebtManifest manifest = co_await std::move(call);
        co_return DebtLedgerSnapshot{.transactions = std::move(manifest.transactions),
                                     .complete = !manifest.truncated};
    } catch (...) {
        const std::string error = currentExceptionText();
        kManifestClientLog.warning("qarz daftari manifestini tortib bo'lmadi: " + error, error);
    }
    co_return std::nullopt;
}

// ---- sessions ----

CloudSessionState CloudSessionState::fromJson(const OrderedJson& json) {
    // Only the id is required. A missing status reads as not open, "OPEN" and "open" read alike,
    // and an amount the cloud left out stays none and does not become zero.
    if (!json.is_object()) json::throwWrongType("session", "an object", json);
    CloudSessionState s;
    s.id = json::readText(required(json, "id"), "id");
    const std::optional<std::string> status = optionalText(json, "status");
    s.isOpen = status && lower(*status) == "open";
    s.employeeId = optionalText(json, "employeeId");
    s.deviceId = optionalText(json, "deviceId");
    s.shiftNumber = optionalText(json, "shiftNumber");
    s.openingCash = optionalAmount(json, "openingCash");
    s.expectedCash = optionalAmount(json, "expectedCash");
    s.actualCash = optionalAmount(json, "actualCash");
    s.discrepancy = optionalAmount(json, "discrepancy");
    s.leftInDrawer = optionalAmount(json, "leftInDrawer");
    s.notes = optionalText(json, "notes");
    s.openedAt = lenientTime(json, "openedAt");
    s.closedAt = lenientTime(json, "closedAt");
    return s;
}

CloudSessionPuller::CloudSessionPuller(std::shared_ptr<CloudClient> client)
    : client_(std::move(client)) {}

QCoro::Task<CloudSessionResult> CloudSessionPuller::fetchActive() {
    return get("/api/v1/pos/sessions/active");
}

QCoro::Task<CloudSessionResult> CloudSessionPuller::fetchById(std::string sessionId) {
    std::string path;
    try {
        // An id that cannot form a path is reported as unavailable without asking the cloud,
        // because calling it absent would claim that the cloud has no such session.
        path = "/api/v1/pos/sessions/" + pathSegment(sessionId);
    } catch (const std::invalid_argument&) {
        co_return unavailable();
    }
    QCoro::Task<CloudSessionResult> reading = get(std::move(path));
    co_return co_await std::move(reading);
}

// Absent is reserved for answers that say there is no session; a failed call or an unreadable body
// is unavailable, so that a network fault does not pass for a missing session.
QCoro::Task<CloudSessionResult> CloudSessionPuller::get(std::string path) {
    std::optional<CloudResponse> response;
    try {
        QCoro::Task<CloudResponse> call = client_->http().get(path);
        response = co_await std::move(call);
    } catch (const CloudClientError& e) {
        // The client raises on a 404, so that answer has to be picked out here, ahead of the
        // general handler that would report it as unavailable.
        if (e.response() && e.response()->status == 404)
            co_return CloudSessionResult{.lookup = CloudSessionLookup::absent};
        kManifestClientLog.warning("sessiya holatini tortib bo'lmadi (" + path + "): " + e.what(),
                                   e.what());
        co_return unavailable();
    } catch (...) {
        const std::string transportError = currentExceptionText();
        kManifestClientLog.warning(
            "sessiya holatini tortib bo'lmadi (" + path + "): " + transportError, transportError);
        co_return unavailable();
    }
    // Tested before the check for 200, otherwise a 204, which also means no session, would come
    // out as unavailable.
    if (response->status == 204 || response->body.is_null())
        co_return CloudSessionResult{.lookup = CloudSessionLookup::absent};
    if (response->status != 200) co_return unavailable();
    // A try of its own keeps reading errors apart from transport errors in the log; both end as
    // unavailable.
    try {
        co_return CloudSessionResult{.lookup = CloudSessionLookup::found,
                                     .state = CloudSessionState::fromJson(response->body)};
    } catch (...) {
        const std::string readError = currentExceptionText();
        kManifestClientLog.warning("sessiya holatini o'qib bo'lmadi (" + path + "): " + readError,
                                   readError);
    }
    co_return unavailable();
}

}  // namespace kelmor
