// The one way to the FDS fiscal-drive service on this machine: the connected drives, a drive's
// state and fiscal memory, binding the drive to this POS with its secret key, the one-time
// challenges and their "X-POS-Auth" answer, the receipt's transaction id (GetTXID) and its
// registration, the drive's clock state and the flush of its receipts to the tax operator.
//
// Every call answers an FdsResponse; only an answer field of an unexpected JSON type escapes,
// as DecodingError. The secret key travels in the lock's query: no message or log line this
// client makes holds a query or the key, only paths, statuses and answer bodies.
#pragma once

#include "fiscal_client/core/fiscal_call_outcome.h"
#include "fiscal_client/core/loopback_http_client.h"
#include "fiscal_client/fds/fds_models.h"

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor {

template <class T> struct FdsResponse {
    bool success = false;
    std::optional<std::string> message;  // the reason, when it failed
    std::optional<T> data;               // on success, where the call has data
    // How far the call got; a 2xx answer of the wrong shape is `answered`.
    FiscalCallOutcome outcome = FiscalCallOutcome::answered;
};

// The data of a call that has none.
struct FdsNoData {
    bool operator==(const FdsNoData&) const = default;
};

class FdsClient {
public:
    static constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:3449";
    // Receipts asked for in one flush to the tax operator.
    static constexpr int kSyncBatch = 32;

    // Blanks trimmed and trailing "/" removed; an address that is not
    // http://127.0.0.1[:port] throws std::invalid_argument.
    explicit FdsClient(const std::string& baseUrl, LoopbackHttpTimeouts timeouts = {});

    const std::string& baseUrl() const { return baseUrl_; }

    // The factory id of the first listed drive, kept for the client's life once it is not
    // empty; none (after a warning) when the service or the drive is missing.
    QCoro::Task<std::optional<std::string>> ensureFactoryId();
    const std::optional<std::string>& factoryId() const { return factoryId_; }

    QCoro::Task<FdsResponse<std::vector<FdsDeviceInfo>>> listDevices();
    QCoro::Task<FdsResponse<FdsFiscalModuleInfo>> getInfo(std::string factoryId);
    QCoro::Task<FdsResponse<FdsFiscalMemoryInfo>> getFiscalMemoryInfo(std::string factoryId);
    // Binds the drive to this POS; on success the client keeps the key.
    QCoro::Task<FdsResponse<FdsNoData>> lockPos(std::string factoryId, std::string secretKey);
    QCoro::Task<FdsResponse<std::string>> getChallenge(std::string factoryId);
    // The "X-POS-Auth" header answering a fresh challenge; none without a key, when no
    // challenge came, or when the key or the challenge is not hex.
    QCoro::Task<std::optional<HttpHeaderList>> posAuthHeaders(std::string factoryId);
    QCoro::Task<FdsResponse<std::string>> getTxId(std::string factoryId, FdsReceiptRequest request);
    QCoro::Task<FdsResponse<FdsReceiptResult>> registerTxId(std::string factoryId,
                                                            std::string txid);
    QCoro::Task<FdsResponse<FdsNoData>> syncState(std::string factoryId);
    QCoro::Task<FdsResponse<FdsSyncResult>> syncReceipts(std::string factoryId);

    // White space removed, then pairs of hex digits read as bytes; a last single digit is
    // ignored. Throws std::invalid_argument for a pair that is not hex.
    static std::vector<std::uint8_t> hexDecode(std::string_view text);
    // The lock's "SecretKey" value: the key followed by the lowercase hex SHA-256 of its text.
    static std::string lockSecretValue(std::string_view secretKey);
    // Lowercase hex SHA-256 of the key's bytes followed by the challenge's bytes.
    static std::string posAuthDigest(std::string_view secretKey, std::string_view challenge);

    bool hasSecretKey() const { return secretKey_ && !secretKey_->empty(); }
    // A key this POS holds from an earlier lock (taken from the secure storage when the client
    // is built), so that a restarted server still authenticates its registrations.
    void adoptSecretKey(std::string secretKey) { secretKey_ = std::move(secretKey); }

private:
    std::string baseUrl_;
    LoopbackHttpClient http_;
    std::optional<std::string> factoryId_;
    std::optional<std::string> secretKey_;
};

}  // namespace kelmor
