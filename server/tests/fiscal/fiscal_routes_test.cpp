// The fiscal routes in the real route table over real sockets, with their services faked where
// the route's own reading is what is checked: what reaches the sale receipt service, how a
// refund finds the receipt it reverses, the block, and bad input answered 400. Black-box checks
// of the routes against the built program are in fiscal_server_process_test.cpp.
#include "server/rest/routes/fiscal_routes.h"

#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "fiscal_client/shift_manager.h"
#include "local_db/src/dao/fiscal_outbox_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "server/core/ports/fiscal_block.h"
#include "server/core/ports/fiscal_outbox_access.h"
#include "server/core/ports/fiscal_sales.h"
#include "server/fiscal/fiscal_outbox_actions.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/http_test_client.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;
using test::HttpTestClient;
using test::RawResponse;

// One recorded call of either kind. The fields a call has no argument for stay at their defaults,
// so a recorded sale has no refundInfo and a recorded refund has zero fees and no queue number.
struct SaleCall {
    std::string cashierName;
    std::vector<SaleCartItem> items;
    SalePayment payment;
    std::string paymentId;
    std::optional<std::string> queueNumber;
    double deliveryFee = 0, roomCharge = 0, serviceCharge = 0;
    std::optional<std::string> originalSaleId;
    std::optional<RahmatRefundInfo> refundInfo;
};

// Stands in for the sale service: sales and refunds go into one list in the order they arrive, and
// both get whatever answer holds at that moment, so a test can change the outcome between two
// requests.
class RecordingSales final : public FiscalSales {
public:
    std::vector<SaleCall> calls;
    // The receipt id and the date are left unset here, which is why the sale route's JSON is
    // expected to carry them as empty strings.
    SaleResult answer{.ok = true,
                      .receipt = RahmatReceiptResult{.terminalId = "UZ1",
                                                     .receiptSeq = "5",
                                                     .fiscalSign = "8000005",
                                                     .qrCodeUrl = "https://q/5"}};

    QCoro::Task<SaleResult> submitSale(std::string cashierName, std::vector<SaleCartItem> items,
                                       SalePayment payment, std::string paymentId,
                                       std::optional<std::string> queueNumber, double deliveryFee,
                                       double roomCharge, double serviceCharge) override {
        calls.push_back({.cashierName = cashierName,
                         .items = items,
                         .payment = payment,
                         .paymentId = paymentId,
                         .queueNumber = queueNumber,
                         .deliveryFee = deliveryFee,
                         .roomCharge = roomCharge,
                         .serviceCharge = serviceCharge});
        co_return answer;
    }
    QCoro::Task<SaleResult> submitRefund(std::string cashierName, std::vector<SaleCartItem> items,
                                         std::optional<std::string> originalSaleId,
                                         SalePayment payment, std::string paymentId,
                                         RahmatRefundInfo refundInfo) override {
        calls.push_back({.cashierName = cashierName,
                         .items = items,
                         .payment = payment,
                         .paymentId = paymentId,
                         .originalSaleId = originalSaleId,
                         .refundInfo = refundInfo});
        co_return answer;
    }
};

// A gate that reports whatever the test last wrote to now, whatever time it is asked about.
// Lifting the block resets the whole status, reason and clearable included.
class SettableGate final : public FiscalBlockGate {
public:
    FiscalBlockStatus now;
    FiscalBlockStatus status(std::int64_t) const override { return now; }
    bool mandatory() const override { return true; }
    QCoro::Task<void> clearManualBlock() override {
        now = {};
        co_return;
    }
};

// Runs the fiscal router on a real port with the sales and the gate faked, and the outbox working
// on a temporary database. Members are destroyed in reverse order of declaration, so the server
// fixture goes first and temp, whose database the outbox uses, goes last.
struct Routes {
    Routes() {
        // The two ids differ so that a refund shows which one it took: the pay-2 refund below must
        // carry UZ-GNK-TERMINAL.
        config->setContragents(
            {.moduleGnkTerminalId = "UZ-GNK-TERMINAL", .moduleTerminalId = "EP-MODULE-SERIAL"});
        // The deleter does nothing because temp owns the database. This pointer only lends it out,
        // so its copies must not be used after temp is gone.
        auto database = std::shared_ptr<db::AppDatabase>(&temp.db(), [](db::AppDatabase*) {});
        // A coroutine lambda reads its captures through the closure object and not from its own
        // frame, so the stored function has to live until each task it started has finished.
        outbox = std::make_shared<FiscalOutboxActions>(
            [database]() -> QCoro::Task<std::shared_ptr<db::AppDatabase>> { co_return database; });
        fixture.make();
        fixture.server->addRoutes(
            "/", buildFiscalRouter(
                     {.taxIntegrationEnabled = []() -> QCoro::Task<bool> { co_return true; },
                      .blockState = gate,
                      .config = config,
                      .rahmatClient = client,
                      .shifts = std::make_shared<ShiftManager>(
                          client, config, std::make_shared<InMemoryPreferences>()),
                      .sales = sales,
                      .outbox = outbox}));
        port = fixture.start();
    }
    RawResponse post(const std::string& path, const std::string& body) {
        HttpTestClient http(port);
        return http.request("POST", path, {{"Content-Type", "application/json"}}, body);
    }
    // A job of the payment as the queue stores it.
    void store(const std::string& paymentId, std::int64_t operation, const DateTime& createdAt,
               db::FiscalAnswer answer, const char* status = "SUCCESS") {
        // Only the exact text "SUCCESS" records the answer. With another status the row stays as
        // enqueue left it, and neither the status text nor the answer is written.
        temp.run([=](db::Db& c) {
            const db::FiscalOutboxDao dao(clockAt(createdAt));
            const db::FiscalOutboxRow row = dao.enqueue(c, {.operationType = operation,
                                                            .paymentId = paymentId,
                                                            .requestJson = "{}",
                                                            .provider = "RAHMAT"});
            if (std::string(status) == "SUCCESS") dao.markSuccess(c, row.id, answer);
        });
    }
    // Hands out one clock per instant and keeps it for the life of the process, so a reference
    // returned here stays valid after the DAO built on it is gone. The map holds pointers, and the
    // same instant gets the same clock again.
    static const Clock& clockAt(const DateTime& at) {
        static std::map<std::int64_t, std::unique_ptr<FixedTime>> clocks;
        auto& clock = clocks[at.epochMillis()];
        if (!clock) clock = std::make_unique<FixedTime>(at);
        return *clock;
    }
    // Gives a stored job the time the test chose, which the refund reference later shows as
    // digits: 10:05:09 on 1 March 2024 comes back as 20240301100509.
    struct FixedTime final : Clock {
        explicit FixedTime(DateTime t) : t(t) {}
        DateTime now() const override { return t; }
        DateTime t;
    };

    test::TempDatabase temp{db::appSchemaHooks()};
    std::shared_ptr<FiscalConfigService> config = std::make_shared<FiscalConfigService>();
    // Only needed to build the router and the shift manager: the tests here post to the sale,
    // refund and unblock routes, and sales and refunds end in the recording fake.
    std::shared_ptr<RahmatClient> client = std::make_shared<RahmatClient>("http://127.0.0.1:9");
    std::shared_ptr<RecordingSales> sales = std::make_shared<RecordingSales>();
    std::shared_ptr<SettableGate> gate = std::make_shared<SettableGate>();
    std::shared_ptr<FiscalOutboxActions> outbox;
    test::RestServerFixture fixture;
    quint16 port = 0;
};

// Left open after a comma on purpose: each test appends its reference fields and the closing
// brace. The single empty item is enough to get past the check that items is not empty.
const std::string kRefundHead = R"({"paymentId":"ret-1","cashierName":"Ali","items":[{}],)";

TEST(FiscalRoutes, ASaleReachesTheServiceAsTheTerminalSentIt) {
    Routes r;
    // The values come in mixed types. Numbers given for ids and the queue number become text (17
    // gives "17"), a null amount becomes 0, a volume of 50.9 is cut to 50, and the bare 3 among
    // the items is dropped.
    const RawResponse answer = r.post(
        "/local/fiscal/sale",
        R"({"paymentId":17,"cashierName":"Ali","queueNumber":7,"deliveryFee":null,)"
        R"("roomCharge":0,"serviceCharge":0.5,"payment":{"cash":12.5,"card":null},"items":[3,)"
        R"({"productId":9,"productName":"Osh","unitPrice":100,"discount":1,"markCode":"M",)"
        R"("isBottling":"true","withoutVat":true,"fixedPortionMl":50.9,"soliqOwnerType":2},{}]})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Compared as exact text, so the order of the keys and the empty receiptId and dateTime are
    // part of what the terminal gets.
    EXPECT_EQ(answer.body, R"({"success":true,"receiptId":"","fiscalSign":"8000005",)"
                           R"("receiptSeq":"5","qrCodeUrl":"https://q/5","dateTime":"",)"
                           R"("terminalId":"UZ1"})");
    ASSERT_EQ(r.sales->calls.size(), 1u);
    const SaleCall& call = r.sales->calls[0];
    EXPECT_EQ(call.paymentId, "17");
    EXPECT_EQ(call.queueNumber, "7");
    EXPECT_EQ(call.payment, (SalePayment{.cash = 12.5, .card = 0}));
    EXPECT_EQ(call.serviceCharge, 0.5);
    EXPECT_EQ(call.deliveryFee, 0);
    ASSERT_EQ(call.items.size(), 2u) << "the element that is no object is left out";
    // isBottling is missing from the expected item: it was sent as the text "true", which is not a
    // JSON boolean and leaves the field at its default. withoutVat was sent as a real true and is
    // taken.
    EXPECT_EQ(call.items[0], (SaleCartItem{.productId = "9",
                                           .productName = "Osh",
                                           .unitPrice = 100,
                                           .discount = 1,
                                           .markCode = "M",
                                           .fixedPortionMl = 50,
                                           .withoutVat = true,
                                           .soliqOwnerType = 2}));
    EXPECT_EQ(call.items[1], SaleCartItem{}) << "defaults: VAT 12, quantity 1";

    // An empty result carries no error text, so the route answers 502 with its own general
    // message. The body has no payment either, which is not refused.
    r.sales->answer = SaleResult{};
    const RawResponse failed = r.post("/local/fiscal/sale", R"({"paymentId":"p","cashierName":)"
                                                            R"("Ali","items":[{}]})");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body, R"({"success":false,"error":"Chek yuborilmadi"})");
}

TEST(FiscalRoutes, BadValuesAreRefusedAsBadRequests) {
    Routes r;
    // Texts or booleans where an amount is read are refused, not converted. The quantity 1e14 is a
    // proper number but too large, and the last two bodies are cut off in the middle of the JSON.
    for (const char* body :
         {R"({"paymentId":"p","cashierName":"A","items":[{"unitPrice":"12"}]})",
          R"({"paymentId":"p","cashierName":"A","items":[{"quantity":1e14}]})",
          R"({"paymentId":"p","cashierName":"A","items":[{"vatPercent":"12"}]})",
          R"({"paymentId":"p","cashierName":"A","items":[{}],"payment":{"cash":"5"}})",
          R"({"paymentId":"p","cashierName":"A","items":[{}],"roomCharge":true})",
          R"({"paymentId":"p","cashierName":"A",)", "[1,2"}) {
        SCOPED_TRACE(body);
        const RawResponse answer = r.post("/local/fiscal/sale", body);
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_EQ(answer.header("content-type"), "application/problem+json");
    }
    // The sequence number of a reference must be a JSON number, so the text "17" is refused,
    // although a numeric fiscalSign is accepted as text in the refund test below.
    const RawResponse seq =
        r.post("/local/fiscal/refund", kRefundHead + R"("refundInfo":{"receiptSeq":"17"}})");
    EXPECT_EQ(seq.status, 400) << seq.body;
    EXPECT_TRUE(r.sales->calls.empty());
    // JSON that is no object is an empty body.
    const RawResponse list = r.post("/local/fiscal/sale", "[1,2]");
    EXPECT_EQ(list.body, R"({"error":"paymentId majburiy"})");
}

TEST(FiscalRoutes, WhileBlockedSalesAndRefundsAreRefusedBeforeTheirBody) {
    Routes r;
    r.gate->now = {
        .blocked = true, .reason = FiscalBlockReason::moduleRejected, .clearable = "manual"};
    for (const char* path : {"/local/fiscal/sale", "/local/fiscal/refund"}) {
        // This body would be a 400 if it were parsed, so the 423 shows that the gate is asked
        // before the body is read.
        const RawResponse answer = r.post(path, "not even json");
        EXPECT_EQ(answer.status, 423);
        EXPECT_EQ(answer.body, R"({"error":"fiscal_blocked","reason":"MODULE_REJECTED"})");
    }
    // A block without a reason still refuses, with a JSON null in its place. The unblock request
    // must get through while the block stands, and it empties the same status that the next check
    // reads.
    r.gate->now = {.blocked = true};
    EXPECT_EQ(r.post("/local/fiscal/sale", "").body, R"({"error":"fiscal_blocked","reason":null})");
    EXPECT_EQ(r.post("/local/fiscal/unblock", "").body, R"({"cleared":true})");
    EXPECT_FALSE(r.gate->now.blocked);
}

// A refund by the original payment reverses that payment's sale, under the terminal that
// registered it (or the fiscal terminal receipts carry), never under the module's serial.
TEST(FiscalRoutes, ARefundByPaymentNamesTheSaleItReverses) {
    Routes r;
    const DateTime soldAt = test::localAt(2024, 3, 1, 10, 5, 9);
    // The payment's refund was stored before its sale: the sale is still the one reversed.
    r.store("pay-1", 4, soldAt, {"REFUND-SIGN", "99", std::nullopt, "UZ-OTHER"});
    // Operation 3 is the sale and 4 the refund. The stored sequence is text with leading zeros,
    // "000123", and reaches the service as the number 123.
    r.store("pay-1", 3, soldAt, {"SALE-SIGN", "000123", std::nullopt, "UZ-SOLD-UNDER"});
    // The sequence "12a" is no whole number and becomes 0 without failing the refund. With no
    // terminal stored, the reference falls back to moduleGnkTerminalId from the config.
    r.store("pay-2", 3, soldAt, {"SIGN-2", "12a", std::nullopt, std::nullopt});
    r.store("pay-3", 3, soldAt, {}, "PENDING");
    r.store("pay-4", 3, soldAt, {"SIGN-4", "", std::nullopt, std::nullopt});

    ASSERT_EQ(
        r.post("/local/fiscal/refund", kRefundHead + R"("originalPaymentId":"pay-1"})").status,
        200);
    EXPECT_EQ(r.sales->calls.back().refundInfo, (RahmatRefundInfo{.terminalId = "UZ-SOLD-UNDER",
                                                                  .receiptSeq = 123,
                                                                  .dateTime = "20240301100509",
                                                                  .fiscalSign = "SALE-SIGN"}));
    ASSERT_EQ(
        r.post("/local/fiscal/refund", kRefundHead + R"("originalPaymentId":"pay-2"})").status,
        200);
    EXPECT_EQ(r.sales->calls.back().refundInfo, (RahmatRefundInfo{.terminalId = "UZ-GNK-TERMINAL",
                                                                  .receiptSeq = 0,
                                                                  .dateTime = "20240301100509",
                                                                  .fiscalSign = "SIGN-2"}));
    // Three ways to have no usable sale: pay-3 is still pending, pay-4 succeeded but has an empty
    // sequence number, and pay-5 was never stored. The terminal gets the same 404 for all of them.
    for (const char* unknown : {"pay-3", "pay-4", "pay-5"}) {
        SCOPED_TRACE(unknown);
        const RawResponse answer = r.post(
            "/local/fiscal/refund", kRefundHead + R"("originalPaymentId":")" + unknown + R"("})");
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body,
                  R"j({"error":"Asl fiskal chek topilmadi (outbox'da yo'q yoki yuborilmagan)"})j");
    }
    // Only pay-1 and pay-2 got as far as the service; the three 404 answers were given before it
    // was called.
    EXPECT_EQ(r.sales->calls.size(), 2u);

    // A reference the terminal gives is taken as it is.
    ASSERT_EQ(r.post("/local/fiscal/refund",
                     kRefundHead + R"("originalPaymentId":"pay-5","originalReceiptSaleId":4,)"
                                   R"("refundInfo":{"terminalId":"T","receiptSeq":7.9,)"
                                   R"("fiscalSign":123}})")
                  .status,
              200);
    // pay-5 would be a 404 if it were looked up, so a refundInfo in the body wins over
    // originalPaymentId. The sequence 7.9 is cut to 7, the sign 123 becomes text, and no date is
    // filled in.
    EXPECT_EQ(r.sales->calls.back().refundInfo,
              (RahmatRefundInfo{.terminalId = "T", .receiptSeq = 7, .fiscalSign = "123"}));
    EXPECT_EQ(r.sales->calls.back().originalSaleId, "4");
}

// Expects 14 digits of local time: a four-digit year, then month, day, hour, minute and second at
// two digits each. The last case has a single digit in each part after the year, so 3:04:05 on 2
// January must be padded to 0102030405.
TEST(FiscalRoutes, TheCompactDateTimeOfAReference) {
    EXPECT_EQ(compactFiscalDateTime(test::localAt(2024, 3, 1, 10, 5, 9)), "20240301100509");
    EXPECT_EQ(compactFiscalDateTime(test::localAt(2025, 12, 31, 23, 59, 59)), "20251231235959");
    EXPECT_EQ(compactFiscalDateTime(test::localAt(1000, 1, 2, 3, 4, 5)), "10000102030405");
}

}  // namespace
}  // namespace kelmor
