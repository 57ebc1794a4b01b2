// The fiscal entry points of the built server program, black-box: the fake Rahmat module as a
// program (or in this process where its answers are scripted), the cloud unreachable (no
// tokens: its reports fail and are only logged). Each test starts its own server and module on
// their own ports.
#include "server/tests/fiscal/fiscal_process.h"
#include "server/tests/ws_test_client.h"
#include "tests/support/fake_rahmat.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QUrl>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <signal.h>

namespace kelmor::test {
namespace {

// Two pieces at 25000 make 50000, which is the cash saleBody pays. The module gets that sum times
// a hundred, hence the 5000000 expected in its journal and in the Z-report.
const std::string kLine = R"({"productId":"p-1","productName":"Osh","mxik":"10202001001000000",)"
                          R"("packageCode":"1500001","unitPrice":25000,"quantity":2})";

// paymentId goes in as raw JSON: "17" makes a number, while a text id has to bring its own quotes,
// as in "\"p-2\"". extra is put in after the payment and must start with a comma when it is not
// empty.
std::string saleBody(const std::string& paymentId, const std::string& extra = {}) {
    return R"({"paymentId":)" + paymentId + R"(,"cashierName":"Ali","items":[)" + kLine +
           R"(],"payment":{"cash":50000})" + extra + "}";
}

// The keys of the status answer in the order they are expected, so adding, removing or moving one
// in the route fails the comparison.
const std::vector<std::string> kStatusKeys = {
    "shiftOpen",      "shiftId",     "terminalId",      "fiscalUrl", "localVkSerial",
    "pendingCount",   "failedCount", "fiscalMandatory", "blocked",   "blockReason",
    "blockClearable", "blockedAt",   "blockError",      "warning",   "inDoubtCount"};

// The receipt jobs of the file, read directly (the server is down or not writing).
std::vector<std::vector<std::string>> jobsOf(const std::string& file) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    // Opened read-only so that the check can neither create the file nor change it. SQLite usually
    // hands back a handle even when opening fails, so it is closed on that path too. The caller
    // then sees no jobs and fails on the count.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    // IFNULL turns a missing sign, commit mark or error into an empty text, because a std::string
    // cannot be built from the null pointer SQLite returns for NULL. Tests index the rows by this
    // column order, and the loop below reads exactly these six.
    sqlite3_prepare_v2(db,
                       "SELECT payment_id, operation_type, status, IFNULL(fiscal_sign, ''), "
                       "IFNULL(commit_started_at, ''), IFNULL(error, '') "
                       "FROM fiscal_outbox_entries ORDER BY id",
                       -1, &st, nullptr);
    // st stays null when the statement cannot be prepared, for instance because the table does not
    // exist, and the result is then empty.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < 6; ++i)
            row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        rows.push_back(std::move(row));
    }
    // The statement has to be finalized before the connection is closed, as sqlite3_close refuses
    // to close while one is open. A null statement is accepted here.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// One request together with the status and body it must get; the name only labels a failure.
struct Expect {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // the exact body; "" when a test checks it itself
};

// Sends one request and insists on the plain JSON content type, so it does not suit bodies the
// server cannot read: those are answered as application/problem+json and are checked by hand.
void check(quint16 port, const Expect& e) {
    SCOPED_TRACE(e.name);
    const RawResponse r = call(port, e.method, e.target, e.body);
    EXPECT_EQ(r.status, e.status) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json") << r.raw;
    if (!e.answer.empty()) {
        EXPECT_EQ(r.body, e.answer);
    }
}

TEST(FiscalServerProcess, TheRoutesAnswerPlainJson) {
    FiscalHome home({.fiscalMandatory = false});
    // The module is started before the server because the bootstrap line awaited below names the
    // terminal the module reports.
    FakeRahmatProgram module(home.rahmatPort, home.journal());
    ASSERT_TRUE(module.running());
    ServerProgram server(home);
    ASSERT_TRUE(server.waitFor("fiscal bootstrap OK — terminal=UZ191211501234"))
        << server.console();
    const quint16 port = home.restPort;

    // The cases run in order on a fresh home, and some depend on that: no shift is open yet, so
    // closing one fails, and the queue has no failed job, so the purge removes 0. Items that are
    // no objects pass the check for an empty list and are refused only as an empty cart, with 502
    // and not 400. The purge status is accepted in lower case and echoed in upper case.
    const std::vector<Expect> refusals = {
        {"no payment id", "POST", "/local/fiscal/sale",
         R"({"cashierName":"Ali","items":[)" + kLine + "]}", 400,
         R"({"error":"paymentId majburiy"})"},
        {"empty cashier", "POST", "/local/fiscal/sale",
         R"({"paymentId":"p","cashierName":"","items":[)" + kLine + "]}", 400,
         R"({"error":"cashierName majburiy"})"},
        {"no items", "POST", "/local/fiscal/sale",
         R"({"paymentId":"p","cashierName":"Ali","items":[]})", 400, R"({"error":"items bo'sh"})"},
        {"items of no objects", "POST", "/local/fiscal/sale",
         R"({"paymentId":"p","cashierName":"Ali","items":[1,"x"]})", 502,
         R"({"success":false,"error":"Cart bo'sh"})"},
        {"a room charge", "POST", "/local/fiscal/sale",
         saleBody("\"p-room\"", R"(,"roomCharge":50)"), 502,
         R"({"success":false,"error":"Xona haqi uchun fiskal sozlama yo'q (MXIK / paket kodi )"
         R"(kiritilmagan) — administratorga murojaat qiling"})"},
        {"refund without a reference", "POST", "/local/fiscal/refund",
         R"({"paymentId":"r","cashierName":"Ali","items":[)" + kLine + "]}", 400,
         R"({"error":"refundInfo yoki originalPaymentId majburiy"})"},
        {"refund of an unknown sale", "POST", "/local/fiscal/refund",
         R"({"paymentId":"r","cashierName":"Ali","originalPaymentId":"nope","items":[)" + kLine +
             "]}",
         404, R"j({"error":"Asl fiskal chek topilmadi (outbox'da yo'q yoki yuborilmagan)"})j"},
        {"a purge of nothing known", "DELETE", "/local/fiscal/outbox?status=x", "", 400,
         R"({"error":"status majburiy: PENDING | FAILED | SUCCESS | ALL"})"},
        {"a purge without a status", "DELETE", "/local/fiscal/outbox", "", 400,
         R"({"error":"status majburiy: PENDING | FAILED | SUCCESS | ALL"})"},
        {"a purge in lower case", "DELETE", "/local/fiscal/outbox?status=failed", "", 200,
         R"({"removed":0,"status":"FAILED"})"},
        {"shift close without one", "POST", "/local/fiscal/shift/close", R"({"cashierName":"Ali"})",
         502, R"({"error":"Smena yopilmadi","message":"Aktiv smena yo'q"})"},
        {"shift open without a cashier", "POST", "/local/fiscal/shift/open", "", 400,
         R"({"error":"cashierName majburiy"})"},
        {"FDS status without a drive", "GET", "/local/fiscal/fds/status", "", 200,
         R"({"available":false,"message":"FDS javob bermadi yoki fiskal modul ulanmagan"})"},
        {"FDS lock without a drive", "POST", "/local/fiscal/fds/lock", "", 502,
         R"({"error":"Fiskal modul topilmadi","message":"FDS ishga tushganini va FM ulanganini )"
         R"(tekshiring"})"},
    };
    for (const Expect& e : refusals)
        check(port, e);
    EXPECT_TRUE(module.journal().empty()) << "no refusal reached the module";

    // Client input never answers 5xx: a body that is not JSON, a number that is a text.
    for (const char* body : {"not json", R"({"paymentId":"p","cashierName":"A","items":[{)"
                                         R"("unitPrice":"12"}]})"}) {
        SCOPED_TRACE(body);
        // Sent without check(), since the content type expected here is the one for unreadable
        // requests.
        const RawResponse bad = call(port, "POST", "/local/fiscal/sale", body);
        EXPECT_EQ(bad.status, 400) << bad.body;
        EXPECT_EQ(bad.header("content-type"), "application/problem+json") << bad.raw;
    }

    // The fiscal shift: what is sold from now on is in its Z-report.
    const RawResponse opened =
        call(port, "POST", "/local/fiscal/shift/open", R"({"cashierName":"Ali"})");
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(keysOf(bodyOf(opened)),
              (std::vector<std::string>{"shiftId", "terminalId", "openTime", "fiscalSn"}));
    // The second opening must not replace the first: the shift stays open, as the status further
    // down shows, and closing it gives the report of both receipts.
    check(port,
          {"shift open twice", "POST", "/local/fiscal/shift/open", R"({"cashierName":"Ali"})", 502,
           R"({"error":"Smena ochilmadi","message":"Avval smena ochiq. Iltimos, yoping va )"
           R"(qayta oching."})"});
    // A numeric payment id is the text of the number.
    const std::size_t opening = module.journal().size();
    const RawResponse sold = call(port, "POST", "/local/fiscal/sale", saleBody("17"));
    ASSERT_EQ(sold.status, 200) << sold.body;
    const Json receipt = bodyOf(sold);
    EXPECT_EQ(keysOf(receipt),
              (std::vector<std::string>{"success", "receiptId", "fiscalSign", "receiptSeq",
                                        "qrCodeUrl", "dateTime", "terminalId"}));
    EXPECT_EQ(receipt["success"], true);
    EXPECT_EQ(receipt["terminalId"], FakeRahmat::kTerminalId);
    // Entries are counted from the journal's size just before the sale, so whatever was written
    // earlier does not shift the indexes.
    ASSERT_EQ(module.journal().size(), opening + 1);
    // 25000 times 2 is 50000, sent in hundredths as 5000000.
    EXPECT_EQ(module.journal()[opening]["body"]["receipt_sum"], 5000000);
    EXPECT_EQ(module.journal()[opening]["fiscalSign"], receipt["fiscalSign"]);

    // Its refund by the payment: the module finds the sale it reverses.
    const RawResponse refunded =
        call(port, "POST", "/local/fiscal/refund",
             R"({"paymentId":"ret-17","cashierName":"Ali","originalPaymentId":17,"items":[)" +
                 kLine + R"(],"payment":{"card":50000}})");
    ASSERT_EQ(refunded.status, 200) << refunded.body;
    ASSERT_EQ(module.journal().size(), opening + 2);
    // The refund gives only originalPaymentId, so these values were looked up in the queue. Both
    // the sale and the refund wrote 17 as a number, and it has to match the id the job was stored
    // under.
    const Json refundInfo = module.journal()[opening + 1]["body"]["RefundInfo"];
    EXPECT_EQ(module.journal()[opening + 1]["type"], 4);
    EXPECT_EQ(refundInfo["FiscalSign"], receipt["fiscalSign"]);
    // The module takes the sequence as a number while the terminal got it as text, so one side is
    // converted before comparing.
    EXPECT_EQ(std::to_string(refundInfo["ReceiptSeq"].get<int>()),
              receipt["receiptSeq"].get<std::string>());
    EXPECT_EQ(refundInfo["TerminalID"], FakeRahmat::kTerminalId);
    // Four digits of the year and two each for month, day, hour, minute and second make 14.
    EXPECT_EQ(refundInfo["DateTime"].get<std::string>().size(), 14u);

    const RawResponse status = call(port, "GET", "/local/fiscal/status");
    ASSERT_EQ(status.status, 200);
    const Json state = bodyOf(status);
    EXPECT_EQ(keysOf(state), kStatusKeys);
    EXPECT_EQ(state["shiftOpen"], true);
    EXPECT_EQ(state["fiscalUrl"], "http://127.0.0.1:" + std::to_string(home.rahmatPort));
    EXPECT_TRUE(state["localVkSerial"].get<std::string>().starts_with("VK-")) << state;
    EXPECT_EQ(state["pendingCount"], 0);
    EXPECT_EQ(state["fiscalMandatory"], false);
    EXPECT_EQ(state["blocked"], false);
    const RawResponse closed =
        call(port, "POST", "/local/fiscal/shift/close", R"({"cashierName":"Ali"})");
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(keysOf(bodyOf(closed)),
              (std::vector<std::string>{"shiftId", "closeTime", "zReportNumber", "terminalId",
                                        "fiscalSn", "saleCash", "saleCard", "refundCash",
                                        "refundCard", "saleCount", "refundCount"}));
    // The sale was paid in cash and its refund by card, each 50000, so the two amounts land in
    // different totals of the report, again in hundredths.
    EXPECT_EQ(bodyOf(closed)["saleCash"], 5000000);
    EXPECT_EQ(bodyOf(closed)["refundCard"], 5000000);

    const RawResponse contragents = call(port, "GET", "/local/fiscal/contragents?refresh=1");
    ASSERT_EQ(contragents.status, 200);
    EXPECT_EQ(bodyOf(contragents)["moduleGnkTerminalId"], FakeRahmat::kTerminalId);

    // With the module gone a sale is left pending, and stays: no caller may delete a pending or
    // a registered receipt, this machine's own neither, and only this machine purges at all.
    module.stop();
    // The module was stopped just before, so the job is kept for a retry. The purges below are
    // tried on this pending job, and the count at the end shows it is still there.
    check(port,
          {"a sale with the module down", "POST", "/local/fiscal/sale", saleBody("\"p-2\""), 502,
           R"({"success":false,"error":"Chek yuborilmadi — outbox'da PENDING, retry )"
           R"(kutilmoqda"})"});
    const std::string onlyFailed =
        R"({"error":"Faqat FAILED yozuvlarni o'chirish mumkin: PENDING cheklar hali )"
        R"(fiskallashtirilishi kerak, SUCCESS cheklar esa qaytarish uchun kerak"})";
    // The machine's own network address makes a request count as coming from elsewhere, although
    // both ends are on this machine. The 403 comes before the status is looked at: even status=x,
    // which is a 400 from loopback, gets it.
    if (const std::optional<QHostAddress> lan = lanAddress()) {
        for (const char* target :
             {"/local/fiscal/outbox?status=PENDING", "/local/fiscal/outbox?status=FAILED",
              "/local/fiscal/outbox?status=SUCCESS", "/local/fiscal/outbox?status=x"}) {
            SCOPED_TRACE(target);
            const RawResponse remote = call(port, "DELETE", target, "", *lan);
            EXPECT_EQ(remote.status, 403);
            EXPECT_EQ(remote.body, R"({"error":"local_only"})");
        }
        const RawResponse lock = call(port, "POST", "/local/fiscal/fds/lock", "", *lan);
        EXPECT_EQ(lock.status, 403);
        EXPECT_EQ(lock.body, R"({"error":"local_only"})");
    } else {
        // Fails instead of skipping, so that a machine without a network address does not pass
        // with the remote refusals untested.
        ADD_FAILURE() << "this machine has no address but loopback: local_only not checked";
    }
    // From loopback the status word is judged next. ALL is refused along with PENDING and SUCCESS
    // because it would take those jobs too, which leaves FAILED as the one purge that is carried
    // out.
    for (const char* word : {"PENDING", "ALL", "SUCCESS"})
        check(port, {word, "DELETE", std::string("/local/fiscal/outbox?status=") + word, "", 409,
                     onlyFailed});
    EXPECT_EQ(bodyOf(call(port, "GET", "/local/fiscal/status"))["pendingCount"], 1);
}

// A body nested far deeper than any receipt, well under the body cap, is refused like every
// unreadable body on each fiscal route that reads one, and the server goes on selling.
TEST(FiscalServerProcess, ADeepBodyIsRefusedAndTheServerGoesOn) {
    FiscalHome home({.fiscalMandatory = false});
    FakeRahmatProgram module(home.rahmatPort, home.journal());
    ServerProgram server(home);
    ASSERT_TRUE(server.waitFor("fiscal bootstrap OK")) << server.console();
    const quint16 port = home.restPort;

    // 100000 opening and as many closing brackets, about 200 kB. They balance, so the depth is the
    // only thing wrong with the JSON.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepLine = R"({"productId":"p-1","productName":"Osh","unitPrice":25000,)"
                                 R"("quantity":)" +
                                 deep + "}";
    // The deep value sits inside an item, in a plain text field, or is the whole body. The refund
    // also names an original payment, so a missing reference cannot be the reason for its 400.
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"/local/fiscal/sale",
         R"({"paymentId":"p-deep","cashierName":"Ali","items":[)" + deepLine + "]}"},
        {"/local/fiscal/refund",
         R"({"paymentId":"r-deep","cashierName":"Ali","originalPaymentId":"p-1","items":[)" +
             deepLine + "]}"},
        {"/local/fiscal/shift/open", R"({"cashierName":)" + deep + "}"},
        {"/local/fiscal/shift/close", deep},
    };
    for (const auto& [path, body] : bodies) {
        SCOPED_TRACE(path);
        const RawResponse refused = call(port, "POST", path, body);
        // The console is printed on failure because a server that crashed on the body gives no
        // usable answer. The health request after each body shows that the process is still
        // serving.
        ASSERT_EQ(refused.status, 400) << refused.raw.substr(0, 300) << server.console();
        EXPECT_EQ(bodyOf(refused)["detail"], "Malformed JSON: nesting too deep");
        EXPECT_EQ(healthStatus(port), 200);
    }
    EXPECT_TRUE(module.journal().empty()) << "no refusal reached the module";

    const RawResponse sold = call(port, "POST", "/local/fiscal/sale", saleBody("\"p-after\""));
    EXPECT_EQ(sold.status, 200) << sold.body;
    EXPECT_EQ(bodyOf(sold)["success"], true);
}

TEST(FiscalServerProcess, WithoutTheTaxIntegrationEveryPathIsRefused) {
    FiscalHome home({.taxIntegration = false});
    FakeRahmatProgram module(home.rahmatPort, home.journal());
    ServerProgram server(home);
    // Waits for the listening line and not for the bootstrap line the other tests use, then polls
    // the health route until it really answers.
    ASSERT_TRUE(server.waitFor("REST server listening")) << server.console();
    ASSERT_TRUE(spinUntil([&] { return healthStatus(home.restPort) == 200; }));
    // Every path gets a complete sale body, and the purge asks for ALL, which is otherwise a 409.
    // The same 403 everywhere therefore shows that the switch is checked before the request
    // itself.
    const std::vector<std::pair<const char*, const char*>> paths = {
        {"GET", "/local/fiscal/status"},
        {"POST", "/local/fiscal/unblock"},
        {"DELETE", "/local/fiscal/outbox?status=ALL"},
        {"GET", "/local/fiscal/contragents"},
        {"GET", "/local/fiscal/fds/status"},
        {"POST", "/local/fiscal/fds/lock"},
        {"POST", "/local/fiscal/shift/open"},
        {"POST", "/local/fiscal/shift/close"},
        {"POST", "/local/fiscal/sale"},
        {"POST", "/local/fiscal/refund"}};
    for (const auto& [method, path] : paths)
        check(home.restPort,
              {path, method, path, saleBody("\"p\""), 403, R"({"error":"feature_disabled"})"});
    // Leaves a moment for work in the background before looking, so that a late call to the module
    // would still be seen.
    spinFor(300);
    EXPECT_TRUE(module.journal().empty());
}

// The module going away blocks fiscal sales until it is back; a fault of the module blocks them
// until somebody lifts the block, across a restart.
TEST(FiscalServerProcess, SalesAreBlockedWhileTheModuleIsDownOrFaulty) {
    FiscalHome home;
    auto module = std::make_unique<FakeRahmatProgram>(home.rahmatPort, home.journal());
    auto server = std::make_unique<ServerProgram>(home);
    ASSERT_TRUE(server->waitFor("fiscal bootstrap OK")) << server->console();
    const quint16 port = home.restPort;
    WsTestClient terminal;
    // Connected before the module goes away, because the block is announced to the terminals
    // connected at that time.
    ASSERT_TRUE(
        terminal.open(QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=pos-1&role=pos").arg(port))));
    // Picks the frames of one type out of all those received since the connection opened, so index
    // 0 is the first such event of the whole test.
    auto eventsOf = [&](const std::string& type) {
        std::vector<Json> out;
        for (const Json& f : terminal.frames()) {
            if (f.value("type", "") == type) out.push_back(f);
        }
        return out;
    };

    module->stop();
    Json state;
    // The server notices the lost module in its own time, so the status is polled for up to 20
    // seconds. The last answer stays in state, both for the checks that follow and for the failure
    // message.
    ASSERT_TRUE(spinUntil(
        [&] {
            state = bodyOf(call(port, "GET", "/local/fiscal/status"));
            return state.value("blocked", false);
        },
        20000))
        << state;
    EXPECT_EQ(state["blockReason"], "MODULE_OFFLINE");
    EXPECT_EQ(state["blockClearable"], "auto");
    // The empty body would be a 400 if it were read; the block answers first.
    check(port, {"a sale while blocked", "POST", "/local/fiscal/sale", "", 423,
                 R"({"error":"fiscal_blocked","reason":"MODULE_OFFLINE"})"});
    ASSERT_TRUE(spinUntil([&] { return !eventsOf("fiscal.blocked").empty(); }));
    EXPECT_EQ(keysOf(eventsOf("fiscal.blocked")[0]["payload"]),
              (std::vector<std::string>{"reason", "clearable", "at", "error"}));
    EXPECT_EQ(eventsOf("fiscal.blocked")[0]["payload"]["reason"], "MODULE_OFFLINE");
    // The shift is the module's to refuse, not the block's.
    check(port, {"a shift while blocked", "POST", "/local/fiscal/shift/open",
                 R"({"cashierName":"Ali"})", 502, ""});
    // The check above leaves the answer text open and compares only the status, so a second
    // request looks at the error alone and leaves the message unpinned.
    EXPECT_EQ(
        bodyOf(call(port, "POST", "/local/fiscal/shift/open", R"({"cashierName":"Ali"})"))["error"],
        "Smena ochilmadi");

    ASSERT_TRUE(module->start());
    // The module is back on the same port and nobody calls unblock: a block whose clearable is
    // "auto" has to lift by itself.
    ASSERT_TRUE(spinUntil(
        [&] { return !bodyOf(call(port, "GET", "/local/fiscal/status"))["blocked"].get<bool>(); },
        20000));
    ASSERT_TRUE(spinUntil([&] { return !eventsOf("fiscal.unblocked").empty(); }));
    // The event for a lifted block keeps the four keys of the blocking one, each set to null.
    EXPECT_EQ(eventsOf("fiscal.unblocked")[0]["payload"],
              Json::parse(R"({"reason":null,"clearable":null,"at":null,"error":null})"));

    // The module refuses a sale for a fault of its own: scripted in this process.
    module->stop();
    // Takes over the port of the module program, which therefore had to be stopped first.
    auto scripted = std::make_unique<FakeRahmat>(FakeRahmatOptions{.port = home.rahmatPort});
    // The HTTP status is 200, so the refusal can be recognised only from success being false in
    // the body.
    scripted->scriptOperations({FakeRahmatAnswer::json(
        200, R"({"success":false,"message":"Модуль заблокирован: неверный статус"})")});
    // The change of modules leaves a gap that may be noticed as an offline block. The sale must
    // wait until that is over, or it gets 423 and never reaches the scripted answer.
    ASSERT_TRUE(spinUntil(
        [&] { return !bodyOf(call(port, "GET", "/local/fiscal/status"))["blocked"].get<bool>(); },
        20000));
    const RawResponse refused = call(port, "POST", "/local/fiscal/sale", saleBody("\"p-1\""));
    EXPECT_EQ(refused.status, 502) << refused.body;
    ASSERT_TRUE(spinUntil(
        [&] { return bodyOf(call(port, "GET", "/local/fiscal/status"))["blocked"] == true; }));
    state = bodyOf(call(port, "GET", "/local/fiscal/status"));
    EXPECT_EQ(state["blockReason"], "MODULE_REJECTED");
    EXPECT_EQ(state["blockClearable"], "manual");
    // The text joins the operation type, 3 for a sale, with the module's own message, so whoever
    // lifts the block can see what was refused.
    EXPECT_EQ(state["blockError"], "operation 3: Модуль заблокирован: неверный статус");
    // An explicit refusal ends the job as failed, unlike the sale with the module down, which
    // stays pending.
    EXPECT_EQ(state["failedCount"], 1);

    // Still there after a restart.
    server->signal(SIGTERM);
    // The old process has to be gone before the next line: make_unique starts the new server
    // before the assignment destroys the old object, and both use the same port and database.
    ASSERT_EQ(server->waitForExit(20000), 0) << server->console();
    server = std::make_unique<ServerProgram>(home);
    ASSERT_TRUE(server->waitFor("REST server listening")) << server->console();
    ASSERT_TRUE(spinUntil([&] { return healthStatus(port) == 200; }));
    // The scripted module is still running, so this block cannot come from its being offline: it
    // is the manual one, kept over the restart. value() with a default lets the polling go on if
    // an early answer lacks the field.
    ASSERT_TRUE(spinUntil(
        [&] { return bodyOf(call(port, "GET", "/local/fiscal/status")).value("blocked", false); }));
    EXPECT_EQ(bodyOf(call(port, "GET", "/local/fiscal/status"))["blockReason"], "MODULE_REJECTED");
    check(port, {"unblock", "POST", "/local/fiscal/unblock", "", 200, R"({"cleared":true})"});
    state = bodyOf(call(port, "GET", "/local/fiscal/status"));
    EXPECT_EQ(state["blocked"], false) << state;
    EXPECT_EQ(state["blockReason"], nullptr);
}

// A sale handed to the module whose answer never came is held in doubt: whoever purges the queue,
// it is never sent to the module again, and only this machine purges at all.
TEST(FiscalServerProcess, APurgeNeverLetsAHeldSaleReachTheModuleAgain) {
    FiscalHome home;
    FakeRahmat module(FakeRahmatOptions{.port = home.rahmatPort});
    // The connection is closed without an answer after the module has taken the operation, so the
    // server cannot know whether the sale was registered.
    module.scriptOperations({FakeRahmatAnswer::close()});
    ServerProgram server(home);
    ASSERT_TRUE(server.waitFor("fiscal bootstrap OK", 20000)) << server.console();
    const quint16 port = home.restPort;
    const std::string inDoubt = R"({"success":false,"error":"Chek holati noaniq — modulga qayta )"
                                R"(yuborilmadi, MK Fiskal'da tekshiring"})";
    check(port, {"the sale", "POST", "/local/fiscal/sale", saleBody("\"p-held\""), 502, inDoubt});
    ASSERT_EQ(module.operations().size(), 1u);
    // Counted under inDoubtCount. The purge of failed jobs below removes 0, so a held sale is not
    // among those either.
    EXPECT_EQ(bodyOf(call(port, "GET", "/local/fiscal/status"))["inDoubtCount"], 1);

    if (const std::optional<QHostAddress> lan = lanAddress()) {
        const RawResponse remote =
            call(port, "DELETE", "/local/fiscal/outbox?status=FAILED", "", *lan);
        // Refused from another address even for FAILED, the one status the machine itself may
        // purge.
        EXPECT_EQ(remote.status, 403);
        EXPECT_EQ(remote.body, R"({"error":"local_only"})");
    } else {
        ADD_FAILURE() << "this machine has no address but loopback: local_only not checked";
    }
    // Removing 0 is the point: if the held job were deleted, the next sale with the same payment
    // id would find nothing stored and could be sent as a new one.
    check(port, {"the operator's purge", "DELETE", "/local/fiscal/outbox?status=FAILED", "", 200,
                 R"({"removed":0,"status":"FAILED"})"});
    // Repeating the payment id finds the held job and gives the same answer without a second
    // operation at the module; the count below would be 2 otherwise.
    check(port,
          {"the sale again", "POST", "/local/fiscal/sale", saleBody("\"p-held\""), 502, inDoubt});
    EXPECT_EQ(module.operations().size(), 1u) << "the held sale reached the module again";
    EXPECT_EQ(bodyOf(call(port, "GET", "/local/fiscal/status"))["inDoubtCount"], 1);
}

// A rush of sales into a module that takes one operation at a time and two seconds for each:
// every sale is registered once and answered, none left in doubt by a time-out that ran while
// it waited behind the others.
TEST(FiscalServerProcess, ARushOfSalesIntoAOneAtATimeModuleLeavesNoneInDoubt) {
    FiscalHome home({.fiscalMandatory = false});
    // One at a time at 2 seconds each, 20 sales take about 40 seconds, and the last one waits
    // behind 19 others for some 38 of them. A time limit counted from its arrival would run out on
    // the later ones.
    FakeRahmatProgram module(home.rahmatPort, home.journal(),
                             {"--latency-ms", "2000", "--serial", "1"});
    ServerProgram server(home);
    ASSERT_TRUE(server.waitFor("fiscal bootstrap OK", 30000)) << server.console();
    constexpr int kSales = 20;
    std::vector<std::unique_ptr<HttpTestClient>> tills;
    for (int i = 0; i < kSales; ++i) {
        // A connection of its own for each till, and everything is sent before the first answer is
        // read, so that the sales are waiting together.
        tills.push_back(std::make_unique<HttpTestClient>(home.restPort));
        tills.back()->send(HttpTestClient::format("POST", "/local/fiscal/sale",
                                                  {{"Content-Type", "application/json"}},
                                                  saleBody("\"rush-" + std::to_string(i) + "\"")));
    }
    int answered = 0;
    for (int i = 0; i < kSales; ++i) {
        SCOPED_TRACE(i);
        // Two minutes are allowed, against the roughly 40 seconds the module needs. Answers are
        // read in the order of sending, and one that comes early waits in its own connection.
        const std::optional<RawResponse> answer = tills[i]->read(120000);
        ASSERT_TRUE(answer) << server.console();
        EXPECT_EQ(answer->status, 200) << answer->body;
        if (answer->status == 200) ++answered;
    }
    EXPECT_EQ(answered, kSales);
    const Json state = bodyOf(call(home.restPort, "GET", "/local/fiscal/status"));
    EXPECT_EQ(state["inDoubtCount"], 0);
    EXPECT_EQ(state["pendingCount"], 0);
    EXPECT_EQ(state["failedCount"], 0);
    // Each sale reached the module once and was registered.
    std::set<std::string> signs;
    // A line without a sign adds an empty text. With 19 signs and one such line the set would
    // still have 20 entries, so the empty text is ruled out separately; a repeated sign would make
    // the set smaller than the journal.
    for (const Json& line : module.journal())
        signs.insert(line.value("fiscalSign", ""));
    EXPECT_EQ(module.journal().size(), static_cast<std::size_t>(kSales));
    EXPECT_EQ(signs.size(), static_cast<std::size_t>(kSales));
    EXPECT_FALSE(signs.contains(""));
}

// A sale the module is still working on when the server is told to stop: answered, its job
// written, and only then the database closed.
TEST(FiscalServerProcess, TheShutdownWaitsForTheSaleAtTheModule) {
    FiscalHome home;
    // The latency keeps the sale at the module long enough for the stop signal to arrive in the
    // meantime.
    FakeRahmatProgram module(home.rahmatPort, home.journal(), {"--latency-ms", "2000"});
    ServerProgram server(home);
    ASSERT_TRUE(server.waitFor("fiscal bootstrap OK", 20000)) << server.console();

    HttpTestClient terminal(home.restPort);
    terminal.send(HttpTestClient::format("POST", "/local/fiscal/sale",
                                         {{"Content-Type", "application/json"}},
                                         saleBody("\"p-term\"")));
    // The journal entry proves that the module has the sale. A signal sent earlier could stop the
    // server before it had passed the sale on, and the test would check something else.
    ASSERT_TRUE(spinUntil([&] { return module.journal().size() == 1; }, 10000));
    server.signal(SIGTERM);
    // Read only after the signal, so the answer has to come from a server that is already
    // stopping.
    const std::optional<RawResponse> answer = terminal.read(10000);
    ASSERT_TRUE(answer) << server.console();
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(server.waitForExit(20000), 0) << server.console();

    // find gives a position in the console output, negative when the text is absent. The REST
    // server must stop before the fiscal part does, since a request still being answered needs the
    // latter to finish its job.
    const int restStopped = server.find("REST server stopped");
    const int fiscalStopped = server.find("stop fiscal: ");
    EXPECT_GE(restStopped, 0) << server.console();
    EXPECT_GT(fiscalStopped, restStopped) << server.console();
    EXPECT_LT(server.find("natija noaniq"), 0) << server.console();
    // Read only after the process has exited, so what is found is what the server left behind for
    // its next start.
    const auto jobs = jobsOf(home.databaseFile());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0][0], "p-term");
    EXPECT_EQ(jobs[0][2], "SUCCESS");
    // The stored sign is the one the module gave out, so a later refund of this payment can name
    // the receipt.
    EXPECT_EQ(jobs[0][3], module.journal()[0]["fiscalSign"].get<std::string>());
    EXPECT_EQ(jobs[0][4], "") << "no mark left: nothing in doubt";
}

}  // namespace
}  // namespace kelmor::test
