// A stand-in for the FDS fiscal-drive service on a loopback port: a real HTTP/1.1 server that
// lists its drives, reports a drive's state and fiscal memory, binds the drive to a POS with a
// secret key (checking the key's hash), hands out one-time challenges, issues transaction ids
// and registers them (checking "X-POS-Auth" against the challenge while the drive is bound),
// and flushes registered receipts in batches. It records every request and counts what it did,
// so that tests can check what the server sent and how often. Scripts replace its own answers
// with faults, per call.
//
// Tests in other processes drive it through its control paths on the same port:
// POST "/__control/state" answers state() as JSON; POST "/__control/configure" takes
// {"devices": [...], "posLocked": bool|null, "posAuth": bool|null, "unsent": n,
//  "challengeStyle": "plain"|"messy", "script": {"<call>": [answer, ...]}} where an answer is
// {"status", "body"} or {"close": true} or {"hang": true} or {"lost": true}.
#pragma once

#include "tests/support/fake_cloud.h"

#include <nlohmann/json.hpp>

#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::test {

struct FakeFdsAnswer {
    // lost: the drive does what the call asks, then closes the connection unanswered.
    enum class Kind { respond, hang, close, lost };
    Kind kind = Kind::respond;
    int status = 200;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";

    static FakeFdsAnswer text(int status, std::string body) {
        return FakeFdsAnswer{.status = status, .body = std::move(body)};
    }
    static FakeFdsAnswer json(int status, std::string body) {
        return FakeFdsAnswer{
            .status = status, .body = std::move(body), .contentType = "application/json"};
    }
    static FakeFdsAnswer hang() { return FakeFdsAnswer{.kind = Kind::hang}; }
    static FakeFdsAnswer close() { return FakeFdsAnswer{.kind = Kind::close}; }
    static FakeFdsAnswer lost() { return FakeFdsAnswer{.kind = Kind::lost}; }
    static FakeFdsAnswer fromJson(const nlohmann::ordered_json& spec);
};

// The calls, as scripts and counts name them.
namespace fds_call {
inline constexpr const char* kList = "List";
inline constexpr const char* kInfo = "Info";
inline constexpr const char* kFiscalMemory = "FiscalMemory";
inline constexpr const char* kLock = "Lock";
inline constexpr const char* kChallenge = "Challenge";
inline constexpr const char* kGetTxId = "GetTXID";
inline constexpr const char* kRegister = "RegisterTXID";
inline constexpr const char* kStateSync = "StateSync";
inline constexpr const char* kSyncReceipts = "SyncReceipts";
}  // namespace fds_call

// One RegisterTXID the drive received.
struct FakeFdsRegistration {
    std::string txid;
    std::optional<std::string> auth;  // the "X-POS-Auth" header
    bool authValid = false;           // it answered the challenge with the bound key
    bool registered = false;          // the drive registered the receipt
};

class FakeFds {
public:
    static constexpr const char* kFactoryId = "FM1";
    static constexpr const char* kTerminalId = "UZ170703100123";

    explicit FakeFds(quint16 port = 0);
    ~FakeFds();
    FakeFds(const FakeFds&) = delete;
    FakeFds& operator=(const FakeFds&) = delete;

    quint16 port() const;
    std::string baseUrl() const;

    // What "/FiscalDrive/List" answers ([{"FactoryID": "FM1", …}] until set); every
    // "FactoryID" that is a text names a drive the other calls know.
    void setDevices(nlohmann::ordered_json devices);
    // Overrides what the drive reports as "POSLocked" and "POSAuth"; none: its own state
    // (bound to a key; and authorised whenever it is bound).
    void setPosLocked(std::optional<bool> locked);
    void setPosAuth(std::optional<bool> auth);
    // Registered receipts the tax operator has not got yet.
    void setUnsent(int count);
    // Challenges as upper-case hex with blanks and a line break between the digits.
    void setMessyChallenges(bool messy);
    // The answers to the next calls of that name, one each in turn.
    void script(const std::string& call, std::vector<FakeFdsAnswer> answers);

    // Called with each request to a drive call, before it is answered.
    void onRequest(std::function<void(const std::string& call, const FakeRequest&)> hook);

    const std::vector<FakeRequest>& requests() const;
    // How many times each call was received (scripted answers included).
    int count(const std::string& call) const;
    // The key the drive is bound to, none while unbound; the successful binds so far.
    const std::optional<std::string>& boundKey() const;
    int lockCount() const;
    const std::vector<FakeFdsRegistration>& registrations() const;
    // The GetTXID bodies, by the TXID they were given.
    const std::map<std::string, nlohmann::ordered_json>& receipts() const;
    // Distinct TXIDs registered.
    int registeredCount() const;
    // Challenges handed out.
    const std::vector<std::string>& challenges() const;

    // All of the above as one JSON object (what "/__control/state" answers).
    nlohmann::ordered_json state() const;

    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmor::test
