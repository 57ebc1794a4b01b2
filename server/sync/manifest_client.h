// The small readers of the cloud API that reconciliation uses: the branch's sync manifest (what
// the cloud holds, each record with its sequence number), single orders and the payments of one
// order, the whole debt ledger, and cashier sessions. Only the manifest raises on failure; the
// others turn every failure into an absent (or unavailable) result and one WARNING, so that a
// pass can count the failure and go on.
#pragma once

#include "core/models/debt_transaction.h"
#include "core/models/order.h"
#include "core/models/payment.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

class CloudClient;
class DebtsEndpoint;

// One record the cloud holds for the branch.
struct ManifestEntry {
    std::string entityType;  // the outbox entity type ("order", "payment", …)
    std::string entityId;
    std::int64_t lsn = 0;
    std::optional<DateTime> deletedAt;  // the cloud holds the record as deleted

    // "order|o1": the outbox's key of the record.
    std::string key() const;
    bool operator==(const ManifestEntry&) const = default;
};

struct ManifestPage {
    std::vector<ManifestEntry> entries;  // in the order of the answer
    std::int64_t highWaterLsn = 0;
};

struct DebtLedgerSnapshot {
    std::vector<DebtTransaction> transactions;
    bool complete = false;  // the cloud's list was not cut at the client's limit
};

class CloudManifestClient {
public:
    static constexpr int kPageLimit = 500;

    explicit CloudManifestClient(std::shared_ptr<CloudClient> client);

    // One page of at most 500 entries above `sinceLsn`. Raises "manifest fetch failed: <status>"
    // for any answer but 200 with an object, and DecodingError for an entry that does not read.
    QCoro::Task<ManifestPage> fetch(std::string branchId, std::int64_t sinceLsn);

private:
    std::shared_ptr<CloudClient> client_;
};

class CloudOrderPuller {
public:
    CloudOrderPuller(std::shared_ptr<CloudClient> client, std::string deviceId);

    // The cloud's order as the branch stores it, under this server's device id; absent for
    // any other answer than 200 with an object whose "id" is a text, and for any failure.
    QCoro::Task<std::optional<Order>> fetchOrder(std::string orderId);

private:
    std::shared_ptr<CloudClient> client_;
    std::string deviceId_;
};

// The cloud's JSON of one payment: only "id", "orderId", "cashierSessionId", "amount",
// "method" (a PaymentType name in any letter case), "referenceNumber" and "createdAt" are read.
// DecodingError for a missing required key, a wrong kind or an unknown method.
Payment paymentFromCloudJson(const OrderedJson& json, const std::string& deviceId);

class CloudPaymentPuller {
public:
    explicit CloudPaymentPuller(std::shared_ptr<CloudClient> client);

    // Every payment of the order, or absent: one that does not read fails the whole list.
    QCoro::Task<std::optional<std::vector<Payment>>> fetchByOrder(std::string orderId,
                                                                  std::string deviceId);

private:
    std::shared_ptr<CloudClient> client_;
};

class CloudDebtLedgerPuller {
public:
    explicit CloudDebtLedgerPuller(std::shared_ptr<DebtsEndpoint> endpoint);

    QCoro::Task<std::optional<DebtLedgerSnapshot>> fetchLedger();

private:
    std::shared_ptr<DebtsEndpoint> endpoint_;
};

// A cashier session as the cloud reports it.
struct CloudSessionState {
    std::string id;
    bool isOpen = false;
    std::optional<std::string> employeeId;
    std::optional<std::string> deviceId;
    std::optional<std::string> shiftNumber;
    std::optional<double> openingCash;
    std::optional<double> expectedCash;
    std::optional<double> actualCash;  // the cash counted at the close
    std::optional<double> discrepancy;
    std::optional<double> leftInDrawer;
    std::optional<std::string> notes;
    std::optional<DateTime> openedAt;
    std::optional<DateTime> closedAt;

    // DecodingError for a missing "id" or a value of the wrong kind; a time that does not read
    // is absent.
    static CloudSessionState fromJson(const OrderedJson& json);
};

enum class CloudSessionLookup { found, absent, unavailable };

struct CloudSessionResult {
    CloudSessionLookup lookup = CloudSessionLookup::unavailable;
    std::optional<CloudSessionState> state;  // only when found
};

class CloudSessionPuller {
public:
    explicit CloudSessionPuller(std::shared_ptr<CloudClient> client);

    // The branch's active session (the client adds the branch header).
    QCoro::Task<CloudSessionResult> fetchActive();
    // One session by id.
    QCoro::Task<CloudSessionResult> fetchById(std::string sessionId);
    // GET of one session at the path: 204 or no body absent, 200 found, another status below
    // 500 unavailable; a raised 404 absent, anything else raised unavailable with a WARNING.
    QCoro::Task<CloudSessionResult> get(std::string path);

private:
    std::shared_ptr<CloudClient> client_;
};

}  // namespace kelmor
