// A stand-in for the Rahmat fiscal-module service on a loopback port: a real HTTP/1.1 server
// that answers the module's identity, opens and closes one fiscal shift, registers sales and
// refunds with increasing receipt numbers, records every request it receives, and writes one
// journal line per operation the moment it has read it (before it answers), so that a run can
// count what the module received against what the server believes it sent. A journal line is
// {"n", "receivedAt", "type", "body"} and, when the module registered a receipt,
// "fiscalSign" and "receiptSeq". Scripts replace the
// module's own answers with faults: error answers, other programs' pages, silence, a dropped
// connection, a redirect.
#pragma once

#include "core/utils/timer_source.h"
#include "tests/support/fake_cloud.h"

#include <nlohmann/json.hpp>

#include <QtGlobal>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::test {

struct FakeRahmatAnswer {
    enum class Kind {
        respond,   // status and body
        hang,      // read the request and never answer (the connection stays open)
        close,     // read the request and close the connection without answering
        redirect,  // 302 to `location`
    };
    Kind kind = Kind::respond;
    int status = 200;
    std::string body;
    std::string contentType = "application/json; charset=utf-8";
    std::string location;

    static FakeRahmatAnswer json(int status, std::string body) {
        return FakeRahmatAnswer{.status = status, .body = std::move(body)};
    }
    // A page of some other program (text/html).
    static FakeRahmatAnswer page(int status, std::string body) {
        return FakeRahmatAnswer{
            .status = status, .body = std::move(body), .contentType = "text/html; charset=utf-8"};
    }
    static FakeRahmatAnswer text(int status, std::string body) {
        return FakeRahmatAnswer{
            .status = status, .body = std::move(body), .contentType = "text/plain; charset=utf-8"};
    }
    static FakeRahmatAnswer hang() { return FakeRahmatAnswer{.kind = Kind::hang}; }
    static FakeRahmatAnswer close() { return FakeRahmatAnswer{.kind = Kind::close}; }
    static FakeRahmatAnswer redirect(std::string location) {
        return FakeRahmatAnswer{
            .kind = Kind::redirect, .status = 302, .location = std::move(location)};
    }
};

struct FakeRahmatOptions {
    quint16 port = 0;                      // 0: a free port
    std::string journalPath;               // "": no journal
    std::chrono::milliseconds latency{0};  // before every answer
    // Above `latency`: each answer's latency is drawn anew between the two (uniformly).
    std::chrono::milliseconds latencyMax{0};
    unsigned seed = 1;  // of the drawn latencies
    // Takes one operation at a time, as a real module does: an operation that arrives while
    // another is being answered waits for it (and its own latency starts then).
    bool serial = false;
    // The timers the latency runs on (a fake clock the test moves); the real clock when null.
    // They must outlive the fake.
    const TimerSource* latencyTimers = nullptr;
};

class FakeRahmat {
public:
    static constexpr const char* kTerminalId = "UZ191211501234";
    static constexpr const char* kModuleGnkId = "GNK-777";

    // Listens on 127.0.0.1; throws std::runtime_error when it cannot.
    explicit FakeRahmat(FakeRahmatOptions options = {});
    ~FakeRahmat();
    FakeRahmat(const FakeRahmat&) = delete;
    FakeRahmat& operator=(const FakeRahmat&) = delete;

    quint16 port() const;
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;

    // The object GET "/api/v1/contragents" answers (a default module's identity until set).
    void setContragents(nlohmann::ordered_json contragents);
    const nlohmann::ordered_json& contragents() const;

    // The answers to the next contragents requests / operations, one each in turn; once they
    // are used up the module answers by itself again. A scripted operation changes nothing of
    // the module's own state (no receipt, no shift).
    void scriptContragents(std::vector<FakeRahmatAnswer> answers);
    void scriptOperations(std::vector<FakeRahmatAnswer> answers);

    // Every request received, in arrival order.
    const std::vector<FakeRequest>& requests() const;
    // Those of POST "/api/v1/operations", with their bodies parsed (null when not JSON).
    std::vector<nlohmann::ordered_json> operations() const;

    // The shift the module holds open, none when none is.
    std::optional<std::string> openShiftId() const;
    // Sales and refunds registered so far.
    int receiptCount() const;

    // Stops listening and drops every connection: later calls find nothing on the port.
    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmor::test
