// The one way to the Rahmat fiscal-module service on this machine: its identity (contragents)
// and its operations (open and close the fiscal shift, register a sale or a refund). Every call
// answers a RahmatResponse: no failure of the service, of the connection or of the answer's
// shape escapes as an exception (only a contragents object that cannot be read would).
#pragma once

#include "fiscal_client/core/fiscal_call_outcome.h"
#include "fiscal_client/core/loopback_http_client.h"
#include "fiscal_client/rahmat/rahmat_models.h"

#include <QCoroTask>

#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

// The outcome of one call.
template <class T> struct RahmatResponse {
    bool success = false;
    std::optional<std::string> message;  // the reason, when it failed
    std::optional<T> data;               // when it succeeded
    // How far the call got; a failure of the answer's shape is `answered`.
    FiscalCallOutcome outcome = FiscalCallOutcome::answered;
    // The module itself refused, in its own error shape: a JSON object with "success" false or
    // a "code" other than 0 and 200, or such an object (or one with a "message") under an error
    // status. Only then can the message say that the request can never succeed.
    bool refusedByModule = false;
};

class RahmatClient {
public:
    // Where the service listens on every machine.
    static constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:12346";

    // Normalises the address (normaliseBaseUrl) and builds the HTTP client on it; an address
    // that is not http://127.0.0.1[:port] throws std::invalid_argument.
    explicit RahmatClient(const std::string& baseUrl, LoopbackHttpTimeouts timeouts = {});

    // Blanks trimmed, trailing "/" removed one by one, then a trailing "/api/v1" removed once:
    // the paths of the calls are appended to the result.
    static std::string normaliseBaseUrl(std::string_view baseUrl);

    const std::string& baseUrl() const { return baseUrl_; }

    // GET "/api/v1/contragents", with "refresh=1" when asked to refresh.
    QCoro::Task<RahmatResponse<RahmatContragentInfo>> getContragents(bool refresh = false);
    // POST "/api/v1/operations" of a shift operation (types 1 and 2), reading the shift answer.
    QCoro::Task<RahmatResponse<RahmatShiftInfo>>
    operationWithShiftInfo(RahmatOperationRequest request);
    // POST "/api/v1/operations" of a sale or refund (types 3 and 4), reading the receipt answer.
    QCoro::Task<RahmatResponse<RahmatReceiptResult>>
    operationWithReceipt(RahmatOperationRequest request);

private:
    std::string baseUrl_;
    LoopbackHttpClient http_;
};

}  // namespace kelmor
