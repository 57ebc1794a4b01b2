// The payments of the branch's orders: Payment records kept in the payments table (the record's
// JSON in raw_json beside the columns that queries need), with the cloud's sequence numbers and
// the per-method totals of a cashier session. Stateless: methods run on the database worker
// with the connection the closure received.
#pragma once

#include "core/models/payment.h"
#include "core/utils/date_time.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

// The live payments of one method in a cashier session.
struct PaymentMethodTotals {
    std::int64_t count = 0;
    double sum = 0.0;
    bool operator==(const PaymentMethodTotals&) const = default;
};

class PaymentsDao {
public:
    // Writes the whole payment (insert or replace), deleted = 0, so a soft-deleted payment is
    // listed again. An existing row keeps its cloud_lsn and synced_at: what the cloud has
    // acknowledged survives a rewrite, whatever the record's syncedAt says.
    void upsert(Db& db, const Payment& payment) const;

    // The payment with that id as its stored JSON says, deleted or not.
    std::optional<Payment> findById(Db& db, std::string_view id) const;

    // ---- live payments (deleted = 0), as their stored JSON says ----
    std::vector<Payment> listByOrder(Db& db, std::string_view orderId) const;
    std::vector<Payment> listBySession(Db& db, std::string_view sessionId) const;
    // Created at or after `since` (whole seconds) and not yet acknowledged by the cloud: no
    // sequence number, and not marked as held by it.
    std::vector<Payment> listCreatedSince(Db& db, const DateTime& since) const;

    // cloud_lsn = n whatever it held; synced_at is left alone.
    void markCloudLsn(Db& db, std::string_view id, std::int64_t n) const;
    // synced_at = at: the cloud holds the payment although it gave no sequence number for it
    // (it refused a second create of the id).
    void markSynced(Db& db, std::string_view id, const DateTime& at) const;

    // The session's live payments grouped by method word ("cash", "card", ...), aggregated in
    // SQL. Methods without payments are absent; a stored word that names no PaymentType is
    // passed through for the caller to report.
    std::map<std::string, PaymentMethodTotals>
    sessionTotalsByMethod(Db& db, std::string_view sessionId) const;

    // Moves each listed payment that exists to the session (nothing: no session), in the column
    // and in the stored JSON together; ids without a row are passed over.
    void setSessionForPayments(Db& db, const std::vector<std::string>& ids,
                               const std::optional<std::string>& sessionId) const;
};

}  // namespace kelmor::db
