// The Rahmat client against the fake module on loopback: how every shape of answer becomes a
// response, that nothing escapes as an exception, and where the client may point at all.
#include "fiscal_client/rahmat/rahmat_client.h"

#include "tests/support/event_loop.h"
#include "tests/support/fake_rahmat.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::FakeRahmat;
using test::FakeRahmatAnswer;
using test::runTask;

// Each expected value follows from three steps: blanks at both ends go, trailing slashes go, then
// one trailing "/api/v1" goes. The client adds that path to its calls itself, so a base URL that
// kept it would double it.
TEST(RahmatClient, TheBaseUrlIsNormalisedAndOnlyLoopbackIsTaken) {
    struct Case {
        std::string given;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {" http://127.0.0.1:12346/api/v1/api/v1// ", "http://127.0.0.1:12346/api/v1"},
             {"http://127.0.0.1:12346/api/v1", "http://127.0.0.1:12346"},
             {"\thttp://127.0.0.1:12346///", "http://127.0.0.1:12346"},
             {"http://127.0.0.1:12346", "http://127.0.0.1:12346"}}) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(RahmatClient(c.given).baseUrl(), c.expected);
    }
    // Refusal happens in the constructor, so no client exists that could send a receipt to such a
    // host. Even "localhost" is refused: it is a name that has to be resolved, not a loopback
    // address.
    for (const char* url : {"http://192.168.1.5:12346", "http://localhost:12346",
                            "http://rahmat.local:12346/api/v1"}) {
        SCOPED_TRACE(url);
        // The braces matter: RahmatClient(url) as a statement would declare a new variable called
        // url instead of building a client from the text.
        EXPECT_THROW(RahmatClient{url}, std::invalid_argument);
    }
}

TEST(RahmatClient, EveryShapeOfContragentsAnswerBecomesAResponse) {
    struct Case {
        const char* name;
        FakeRahmatAnswer answer;
        bool success;
        std::string terminalOrMessage;
        // Stays false unless a row sets it, so the rows that set it are the ones where the module
        // itself said no. An answer of the wrong shape or a bare HTTP error is a failure without
        // being the module's refusal.
        bool refusedByModule = false;
    };
    // Failure texts are put together from what the answer holds: code 5 with message "m" gives
    // "code=5 | m", a message alone stands alone, and with neither the text falls back to
    // "kutilmagan javob", with the kind of answer in brackets where it was a list or a text. Under
    // an HTTP error status the raw body is the message, and an empty body gives the call and its
    // status instead.
    const std::vector<Case> cases{
        {"wrapped in code 200",
         FakeRahmatAnswer::json(200, R"({"code":200,"data":{"module_gnk_terminalid":"T1"}})"), true,
         "T1"},
        {"plain object", FakeRahmatAnswer::json(200, R"({"module_gnk_terminalid":"T0"})"), true,
         "T0"},
        {"error code", FakeRahmatAnswer::json(200, R"({"code":5,"message":"m"})"), false,
         "GetContragents: code=5 | m", true},
        {"success false", FakeRahmatAnswer::json(200, R"({"success":false,"message":"x"})"), false,
         "GetContragents: x", true},
        {"success false, nothing said", FakeRahmatAnswer::json(200, R"({"success":false})"), false,
         "GetContragents: kutilmagan javob", true},
        {"list of objects",
         FakeRahmatAnswer::json(
             200, R"([{"module_gnk_terminalid":"L1"},{"module_gnk_terminalid":"L2"}])"),
         true, "L1"},
        {"empty list", FakeRahmatAnswer::json(200, "[]"), false,
         "GetContragents: kutilmagan javob (list)"},
        {"data that is a text", FakeRahmatAnswer::json(200, R"({"data":"band"})"), false,
         "GetContragents: band"},
        {"not JSON", FakeRahmatAnswer::text(200, "hello"), false,
         "GetContragents: kutilmagan javob (text)"},
        // Read as no JSON at all, before anything copies it level by level.
        {"nested deeper than any answer",
         FakeRahmatAnswer::json(200, "{\"data\":" + std::string(100000, '[') +
                                         std::string(100000, ']') + "}"),
         false, "GetContragents: kutilmagan javob (text)"},
        {"server error", FakeRahmatAnswer::text(500, "boom"), false, "boom"},
        {"server error without a body", FakeRahmatAnswer::text(503, ""), false,
         "GET /api/v1/contragents: HTTP 503"},
        {"error status with the module's own error",
         FakeRahmatAnswer::json(400, R"({"success":false,"message":"bad"})"), false,
         R"({"success":false,"message":"bad"})", true},
    };
    FakeRahmat fake;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so a warning left by an earlier row cannot satisfy the check of
        // a later one.
        test::LogCapture log("rahmat_client");
        // One answer is scripted for the one call below, which keeps the answers and the rows in
        // step.
        fake.scriptContragents({c.answer});
        RahmatClient client(fake.baseUrl());
        const auto response = runTask(client.getContragents());
        EXPECT_EQ(response.success, c.success);
        // The outcome tells whether the module replied, not whether it agreed. HTTP 500 and
        // unreadable text are therefore "answered" as well.
        EXPECT_EQ(response.outcome, FiscalCallOutcome::answered);
        EXPECT_EQ(response.refusedByModule, c.refusedByModule);
        if (c.success) {
            // An ASSERT and not an EXPECT, because the next line dereferences data and the test
            // has to stop here when it is empty.
            ASSERT_TRUE(response.data);
            EXPECT_EQ(response.data->moduleGnkTerminalId, c.terminalOrMessage);
            EXPECT_FALSE(response.message);
        } else {
            EXPECT_FALSE(response.data);
            EXPECT_EQ(response.message, c.terminalOrMessage);
            EXPECT_FALSE(log.messages(LogLevel::Warning).empty());
        }
        // The name is a char pointer, so it is turned into a string to compare the text and not
        // the address.
        if (std::string(c.name) == "not JSON") {
            EXPECT_EQ(log.messages(LogLevel::Warning, "javob JSON emas: "),
                      std::vector<std::string>{"javob JSON emas: hello"});
        }
        if (std::string(c.name) == "server error") {
            // The whole list is compared: a server error is logged once, with the body as its
            // reason.
            EXPECT_EQ(log.messages(LogLevel::Warning),
                      std::vector<std::string>{"getContragents error \u2014 boom"});
        }
    }
}

TEST(RahmatClient, AClosedPortIsAFailedResponseThatWasNotDelivered) {
    // Port 0 lets the system pick a free port. Its number has to be read before close(), since a
    // server that no longer listens reports port 0, and after close() nothing accepts connections
    // there.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(probe.serverPort());
    probe.close();
    RahmatClient client(url);
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own,
    // and a variable declared there would be gone for the checks below.
    RahmatResponse<RahmatContragentInfo> response;
    ASSERT_NO_THROW(response = runTask(client.getContragents(true)));
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.outcome, FiscalCallOutcome::notDelivered);
    EXPECT_EQ(response.message, "GET /api/v1/contragents: connection refused");

    // The same holds for a POST: a refused connection means that no byte of the operation reached
    // the module, so no receipt can have come of it.
    const auto operation =
        runTask(client.operationWithReceipt(RahmatOperationRequest{.moduleOperationType = 3}));
    EXPECT_FALSE(operation.success);
    EXPECT_EQ(operation.outcome, FiscalCallOutcome::notDelivered);
}

// A stopped fake keeps its port: in a parallel test run another test's server could otherwise
// take it and answer the calls meant to find the module gone.
TEST(RahmatClient, AStoppedFakeModuleKeepsItsPortFromOtherServers) {
    FakeRahmat fake;
    // Port and address are taken while the fake still runs, so nothing here depends on what a
    // stopped one reports.
    const quint16 port = fake.port();
    const std::string url = fake.baseUrl();
    fake.stop();
    QTcpServer other;
    EXPECT_FALSE(other.listen(QHostAddress::LocalHost, port));
    RahmatClient client(url);
    // Holding the port must not look like serving it: the client still sees a refused connection,
    // just as with a port nobody has.
    const auto response = runTask(client.getContragents(true));
    EXPECT_EQ(response.outcome, FiscalCallOutcome::notDelivered);
    EXPECT_EQ(response.message, "GET /api/v1/contragents: connection refused");

    // The module coming back on its old address takes the port over from the stopped fake.
    FakeRahmat back({.port = port});
    // The client is the one from before the restart, so it needs no rebuilding to reach a module
    // that has come back.
    EXPECT_EQ(runTask(client.getContragents(true)).outcome, FiscalCallOutcome::answered);
}

TEST(RahmatClient, OnlyARefreshAsksForOne) {
    FakeRahmat fake;
    // The address already ends in "/api/v1/". The path checked below holds it once, which shows
    // that the client cut it before adding its own.
    RahmatClient client(fake.baseUrl() + "/api/v1/");
    ASSERT_TRUE(runTask(client.getContragents(true)).success);
    ASSERT_TRUE(runTask(client.getContragents(false)).success);
    ASSERT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests()[0].path, "/api/v1/contragents");
    EXPECT_EQ(fake.requests()[0].query, "refresh=1");
    // Without a refresh the parameter is left out altogether and not sent as "refresh=0".
    EXPECT_EQ(fake.requests()[1].query, "");
    EXPECT_EQ(fake.requests()[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(fake.requests()[0].header("Accept"), "application/json");
}

TEST(RahmatClient, OperationAnswersOfTheWrongShapeFailWithTheirReason) {
    struct Case {
        const char* name;
        FakeRahmatAnswer answer;
        std::string message;
    };
    // The "1" in "operation 1" is the operation type that was sent. The last row fails later than
    // the others: the answer is accepted and reading the shift out of it raises an error, which
    // comes back as a failed response under "kutilmagan xato".
    const std::vector<Case> cases{
        {"list", FakeRahmatAnswer::json(200, "[1]"), "operation 1: kutilmagan javob (list)"},
        {"error", FakeRahmatAnswer::json(200, R"({"code":17,"message":"Smena yopiq"})"),
         "operation 1: code=17 | Smena yopiq"},
        {"shiftData not an object", FakeRahmatAnswer::json(200, R"({"data":{"shiftData":[1]}})"),
         "kutilmagan xato: \"shiftData\" is not an object"},
    };
    FakeRahmat fake;
    // One client serves all the rows, so a bad answer must not spoil the call after it.
    RahmatClient client(fake.baseUrl());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.scriptOperations({c.answer});
        const auto response = runTask(client.operationWithShiftInfo(
            RahmatOperationRequest{.moduleOperationType = kRahmatOpenShift}));
        EXPECT_FALSE(response.success);
        EXPECT_EQ(response.message, c.message);
        EXPECT_EQ(response.outcome, FiscalCallOutcome::answered);
    }
    // A request that cannot even be written is never sent.
    RahmatOperationRequest broken{.moduleOperationType = kRahmatSale};
    // JSON has no way to write NaN, so the body fails to encode before there is anything to send.
    // That is why the outcome is notDelivered and not inDoubt.
    broken.items = {RahmatReceiptItem{.productPrice = std::numeric_limits<double>::quiet_NaN()}};
    // The rows above have already left requests in the fake, so the check is that their number
    // does not grow.
    const std::size_t before = fake.requests().size();
    const auto response = runTask(client.operationWithReceipt(broken));
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.outcome, FiscalCallOutcome::notDelivered);
    EXPECT_TRUE(response.message->starts_with("kutilmagan xato: ")) << *response.message;
    EXPECT_EQ(fake.requests().size(), before);
}

}  // namespace
}  // namespace kelmor
