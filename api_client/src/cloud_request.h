// One request to the cloud API as the client and its interceptors see it, and the answer it
// got. Flags travel with a request but are never sent on the wire.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor {

using CloudParams = std::vector<std::pair<std::string, std::string>>;

// Header names compare without letter case; set() replaces every header of the same name.
class CloudHeaders {
public:
    CloudHeaders() = default;
    CloudHeaders(std::initializer_list<std::pair<std::string, std::string>> headers);

    void set(std::string name, std::string value);
    void remove(std::string_view name);
    std::optional<std::string> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    const CloudParams& all() const { return entries_; }

private:
    CloudParams entries_;
};

struct CloudRequestFlags {
    bool skipProactiveRefresh = false;  // no token refresh before this request
    bool skipBranchHeader = false;      // no "X-Branch-Id" on this request
    bool noRetry = false;               // never retried
    int retryAttempt = 0;               // retries of this request already made
    bool repeatedAfterRefresh = false;  // sent again with the token a refresh stored after a 401
};

struct CloudRequest {
    std::string method;  // "GET", "POST", …
    std::string path;    // relative to the base URL
    CloudParams query;
    CloudHeaders headers;
    nlohmann::ordered_json body;  // null: no body
    CloudRequestFlags flags;
    // Replaces the client's receive time-out for this request (the reachability probes).
    std::optional<std::chrono::milliseconds> receiveTimeout;
};

// What a direct request may add to its method, path and body.
struct CloudRequestOptions {
    CloudParams query;
    CloudHeaders headers;
    CloudRequestFlags flags;
    std::optional<std::chrono::milliseconds> receiveTimeout;
};

struct CloudResponse {
    int status = 0;
    nlohmann::ordered_json body;  // the decoded JSON answer; null for an empty one
    std::string reasonPhrase;     // of the status line ("Unauthorized")
};

}  // namespace kelmor
