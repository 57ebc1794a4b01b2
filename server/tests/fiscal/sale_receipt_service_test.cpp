// Sale and refund receipts from a terminal's cart, over a real database file, the real fiscal
// queue and Rahmat provider against the fake module, and the real cloud client reporting to the
// fake cloud: the amounts the module receives, the refusals that reach nothing, the answers of a
// pending or doubtful receipt, and the cloud report of each outcome.
#include "server/fiscal/sale_receipt_service.h"

#include "api_client/src/cloud_client.h"
#include "fiscal_client/shift_manager.h"
#include "platform/in_memory_preferences.h"
#include "server/auth/in_memory_token_storage.h"
#include "server/fiscal/fiscal_receipt_sync_service.h"
#include "server/tests/fiscal/fiscal_outbox_rig.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeAnswer;
using test::FakeRahmat;
using test::FakeRahmatAnswer;
using test::FakeRequest;
using test::runTask;

constexpr const char* kReportPath = "/api/v1/pos/fiscal-receipts";

SaleCartItem saleLine(double unitPrice, double quantity = 1) {
    return SaleCartItem{.productId = "p-1",
                        .productName = "Osh",
                        .mxik = "10202001001000000",
                        .packageCode = "1500001",
                        .unitPrice = unitPrice,
                        .quantity = quantity};
}

struct SaleRig {
    explicit SaleRig(test::OutboxRig::Options options = {}) : queue(options) {
        CloudClientSettings settings;
        settings.http.baseUrl = cloud.baseUrl();
        settings.retry.baseDelay = 10ms;
        tokens->setAccessToken("token-1");
        cloudClient = std::make_shared<CloudClient>(
            std::move(settings), tokens, [] { return noRefresh(); }, [] { return std::string(); });
        sync = std::make_shared<FiscalReceiptSyncService>(cloudClient);
        shifts = std::make_shared<ShiftManager>(queue.client, queue.config, prefs);
        outbox = queue.service();
        // As the container wires it: a receipt registered after its first report is reported
        // again.
        outbox->setOnFiscalised([this](const db::FiscalOutboxRow& job, const FiscalResult& r) {
            sync->syncJobFiscalisedLater(job, r, std::string(FakeRahmat::kTerminalId));
        });
        sales = std::make_shared<SaleReceiptService>(outbox, queue.config, shifts,
                                                     [this] { return sync; });
        cloud.script("POST", kReportPath, {FakeAnswer::json(201)});
    }
    // A case ends with its reports answered: one still on its way when the case's fake cloud
    // goes fails later, into the log of whichever case runs next. Each report holds the cloud
    // client until it is done.
    ~SaleRig() {
        const long ownHolders = sync ? 2 : 1;
        test::spinUntil([&] { return cloudClient.use_count() <= ownHolders; }, 10000);
    }
    SaleRig(const SaleRig&) = delete;
    SaleRig& operator=(const SaleRig&) = delete;
    static QCoro::Task<bool> noRefresh() { co_return false; }

    SaleResult sale(const std::string& paymentId, std::vector<SaleCartItem> items,
                    SalePayment payment, double deliveryFee = 0, double roomCharge = 0,
                    double serviceCharge = 0) {
        return runTask(sales->submitSale("Ali", std::move(items), payment, paymentId, "Q-7",
                                         deliveryFee, roomCharge, serviceCharge));
    }
    std::vector<FakeRequest> reports() const { return cloud.requestsTo("POST", kReportPath); }
    bool waitForReports(std::size_t n) {
        return test::spinUntil([&] { return reports().size() >= n; }, 10000);
    }
    static Json body(const FakeRequest& r) { return Json::parse(r.body); }

    test::OutboxRig queue;
    test::FakeCloud cloud;
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    std::shared_ptr<CloudClient> cloudClient;
    std::shared_ptr<FiscalReceiptSyncService> sync;
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<ShiftManager> shifts;
    std::shared_ptr<FiscalOutboxService> outbox;
    std::shared_ptr<SaleReceiptService> sales;
};

std::vector<std::string> receiptKeysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

const std::vector<std::string> kReportKeys = {
    "branchId",           "orderId",         "paymentId",
    "receiptType",        "status",          "receiptSeq",
    "fiscalModuleNumber", "terminalId",      "provider",
    "fiscalSign",         "qrUrl",           "totalAmount",
    "cashAmount",         "cardAmount",      "discountAmount",
    "vatAmount",          "itemCount",       "cashierName",
    "requestPayload",     "responsePayload", "errorMessage"};

TEST(SaleReceiptService, TheModuleGetsThePaymentInTiyinAndTheCloudTheReceipt) {
    struct Case {
        SalePayment payment;
        std::int64_t cash, card, sum;
    };
    for (const Case& c : {Case{{0.125, 0}, 13, 0, 13}, Case{{12.345, 0.005}, 1235, 1, 1236}}) {
        SCOPED_TRACE(c.sum);
        SaleRig rig;
        const SaleResult result = rig.sale("pay-1", {saleLine(12.35)}, c.payment);
        ASSERT_TRUE(result.ok) << result.message.value_or("");
        ASSERT_TRUE(result.receipt);
        EXPECT_EQ(result.receipt->receiptSeq, "1");
        EXPECT_EQ(result.receipt->terminalId, FakeRahmat::kTerminalId);
        ASSERT_EQ(rig.queue.fake.operations().size(), 1u);
        const Json sent = rig.queue.fake.operations()[0];
        EXPECT_EQ(sent["module_operation_type"], 3);
        EXPECT_EQ(sent["receipt_gnk_receivedcash"], c.cash);
        EXPECT_EQ(sent["receipt_gnk_receivedcard"], c.card);
        EXPECT_EQ(sent["receipt_sum"], c.sum);
        EXPECT_EQ(sent["queue_number"], "Q-7");
        EXPECT_EQ(sent["receipt_cashier_name"], "Ali");

        ASSERT_TRUE(rig.waitForReports(1));
        const FakeRequest report = rig.reports()[0];
        EXPECT_EQ(report.header("Idempotency-Key"), "sync-sale-pay-1");
        const Json body = SaleRig::body(report);
        EXPECT_EQ(receiptKeysOf(body), kReportKeys);
        EXPECT_EQ(body["branchId"], nullptr);
        EXPECT_EQ(body["paymentId"], "pay-1");
        EXPECT_EQ(body["receiptType"], "SALE");
        EXPECT_EQ(body["status"], "SENT");
        EXPECT_EQ(body["provider"], "RAHMAT");
        EXPECT_EQ(body["receiptSeq"], "1");
        EXPECT_EQ(body["fiscalSign"], result.receipt->fiscalSign);
        EXPECT_EQ(body["qrUrl"], result.receipt->qrCodeUrl);
        EXPECT_EQ(body["fiscalModuleNumber"], FakeRahmat::kTerminalId);
        EXPECT_EQ(body["terminalId"], FakeRahmat::kTerminalId);
        EXPECT_EQ(body["totalAmount"], c.sum);
        EXPECT_EQ(body["cashAmount"], c.cash);
        EXPECT_EQ(body["cardAmount"], c.card);
        EXPECT_EQ(body["itemCount"], 1);
        EXPECT_EQ(body["cashierName"], "Ali");
        EXPECT_EQ(body["requestPayload"]["receipt_sum"], c.sum);
        EXPECT_EQ(body["responsePayload"]["fiscalSign"], result.receipt->fiscalSign);
        EXPECT_EQ(body["errorMessage"], nullptr);
        // Once, not again later.
        test::spinFor(100);
        EXPECT_EQ(rig.reports().size(), 1u);
    }
}

// A receipt the module could not take is pending: the cashier is told so, the cloud hears
// FAILED; when a drain pass gets it through, the cloud hears SENT under a key of its own,
// since under the first one it would keep what it stored for the first report.
TEST(SaleReceiptService, APendingReceiptIsReportedAgainOnceTheQueueGetsItThrough) {
    SaleRig rig;
    const quint16 modulePort = rig.queue.fake.port();
    rig.queue.fake.stop();
    const SaleResult pending = rig.sale("pay-1", {saleLine(10)}, {10, 0});
    EXPECT_FALSE(pending.ok);
    EXPECT_EQ(pending.message, "Chek yuborilmadi — outbox'da PENDING, retry kutilmoqda");
    ASSERT_TRUE(rig.waitForReports(1));
    const Json first = SaleRig::body(rig.reports()[0]);
    EXPECT_EQ(rig.reports()[0].header("Idempotency-Key"), "sync-sale-pay-1");
    EXPECT_EQ(first["status"], "FAILED");
    EXPECT_EQ(first["errorMessage"], "Outbox PENDING — retry kutilmoqda");
    for (const char* key : {"receiptSeq", "fiscalSign", "qrUrl", "responsePayload"})
        EXPECT_EQ(first[key], nullptr) << key;
    EXPECT_EQ(first["terminalId"], first["fiscalModuleNumber"]);
    EXPECT_EQ(first["terminalId"], FakeRahmat::kTerminalId);
    EXPECT_EQ(rig.queue.job("pay-1").status, "PENDING");

    // The module is back on the same port.
    FakeRahmat back({.port = modulePort});
    test::runFiringPauses(rig.outbox->drainOnce(), rig.queue.timers);
    EXPECT_EQ(rig.queue.job("pay-1").status, "SUCCESS");
    ASSERT_TRUE(rig.waitForReports(2));
    const FakeRequest again = rig.reports()[1];
    EXPECT_EQ(again.header("Idempotency-Key"), "sync-sale-pay-1-sent");
    const Json sent = SaleRig::body(again);
    EXPECT_EQ(receiptKeysOf(sent), kReportKeys);
    EXPECT_EQ(sent["status"], "SENT");
    EXPECT_EQ(sent["receiptType"], "SALE");
    EXPECT_EQ(sent["fiscalSign"], rig.queue.job("pay-1").fiscalSign.value());
    EXPECT_EQ(sent["errorMessage"], nullptr);
    EXPECT_EQ(sent["totalAmount"], 1000);
    test::spinFor(100);
    EXPECT_EQ(rig.reports().size(), 2u);

    // Asked again, the stored result answers without the module; the report goes under the
    // first key again (the cloud keeps its first answer to it).
    const SaleResult stored = rig.sale("pay-1", {saleLine(10)}, {10, 0});
    EXPECT_TRUE(stored.ok);
    EXPECT_EQ(back.operations().size(), 1u);
    ASSERT_TRUE(rig.waitForReports(3));
    EXPECT_EQ(rig.reports()[2].header("Idempotency-Key"), "sync-sale-pay-1");
}

TEST(SaleReceiptService, RefusalsTouchNeitherTheModuleNorTheCloud) {
    struct Case {
        const char* name;
        std::vector<SaleCartItem> items;
        double delivery, room, service;
        bool knownModule;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"empty cart", {}, 0, 0, 0, true, "Cart bo'sh"},
        {"empty cart, unknown module", {}, 5, 0, 0, false, "Cart bo'sh"},
        {"unknown module",
         {saleLine(10)},
         100,
         50,
         0,
         false,
         "Terminal ID yo'q (MK Fiskal contragents olinmagan)"},
        {"room charge before delivery",
         {saleLine(10)},
         100,
         50,
         0,
         true,
         "Xona haqi uchun fiskal sozlama yo'q (MXIK / paket kodi kiritilmagan) — "
         "administratorga murojaat qiling"},
        {"service charge first",
         {saleLine(10)},
         1,
         1,
         0.01,
         true,
         "Xizmat haqi uchun fiskal sozlama yo'q (MXIK / paket kodi kiritilmagan) — "
         "administratorga murojaat qiling"},
        {"delivery",
         {saleLine(10)},
         100,
         0,
         0,
         true,
         "Yetkazib berish uchun fiskal sozlama yo'q (MXIK / paket kodi kiritilmagan) — "
         "administratorga murojaat qiling"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaleRig rig;
        if (!c.knownModule) {
            rig.queue.config = std::make_shared<FiscalConfigService>();
            rig.sales = std::make_shared<SaleReceiptService>(
                rig.outbox, rig.queue.config, rig.shifts, [&rig] { return rig.sync; });
        }
        test::LogCapture log("sale_receipt");
        const SaleResult result =
            rig.sale("pay-1", c.items, {10, 0}, c.delivery, c.room, c.service);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, c.message);
        test::spinFor(100);
        EXPECT_TRUE(rig.queue.fake.requests().empty());
        EXPECT_TRUE(rig.reports().empty());
        EXPECT_EQ(rig.queue.jobCount(), 0);
        if (std::string(c.name) == "room charge before delivery") {
            EXPECT_EQ(log.messages(LogLevel::Warning),
                      std::vector<std::string>{
                          "payment=pay-1 REFUSED: Xona haqi fiskal sozlanmagan (MXIK/paket kodi) "
                          "— chek MK Fiskal'da har doim \"illegal calculaton\" bilan rad "
                          "etilardi"});
        }
    }
}

TEST(SaleReceiptService, AnUnbalancedPaymentIsOnlyWarnedAbout) {
    SaleCartItem first = saleLine(2, 1);
    first.discount = 0.1;
    SaleCartItem second = saleLine(1, 0.5);
    second.loyaltyPaid = 0.5;
    struct Case {
        double paid;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {2.4, {}},
        {1.9,
         {"submitSale payment=pay-1 chek summasi rosalanmadi → MK Fiskal \"illegal calculaton\" "
          "ehtimoli: receiptSum=190t goodsNet=240t loyalty=50t delta=50t balanced=false "
          "balancedWithLoyalty=true — loyalty/other receipt_sum ichida emas — receipt_sum "
          "loyalty bilan qo'shilishi kerak"}},
        {1.8,
         {"submitSale payment=pay-1 chek summasi rosalanmadi → MK Fiskal \"illegal calculaton\" "
          "ehtimoli: receiptSum=180t goodsNet=240t loyalty=50t delta=60t balanced=false "
          "balancedWithLoyalty=false — noma'lum nomuvofiqlik (yaxlitlash yoki chegirma "
          "taqsimoti?)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paid);
        SaleRig rig;
        test::LogCapture log("sale_receipt");
        const SaleResult result = rig.sale("pay-1", {first, second}, {c.paid, 0});
        EXPECT_TRUE(result.ok) << "sent all the same";
        EXPECT_EQ(log.messages(LogLevel::Warning), c.warnings);
    }
}

TEST(SaleReceiptService, TheCanonicalLine) {
    SaleCartItem item = saleLine(1500.5, 2);
    item.discount = 100;
    item.loyaltyPaid = 50;
    item.vatPercent = 15;
    item.barcode = "4780000000001";
    item.soliqOwnerType = 2;
    item.fixedPortionMl = 50;
    item.isBottling = true;
    struct Case {
        std::optional<std::string> markCode, commitentTin;
        std::vector<std::string> labels;
        std::optional<FiscalCommissionInfo> commission;
    };
    for (const Case& c :
         {Case{std::nullopt, std::nullopt, {}, std::nullopt}, Case{"", "", {}, std::nullopt},
          Case{"MARK-1", "301234567", {"MARK-1"}, FiscalCommissionInfo{.tin = "301234567"}}}) {
        item.markCode = c.markCode;
        item.commitentTin = c.commitentTin;
        const FiscalReceiptItem canonical = toCanonicalItem(item);
        EXPECT_EQ(canonical, (FiscalReceiptItem{.name = "Osh",
                                                .spic = "10202001001000000",
                                                .packageCode = "1500001",
                                                .goodPrice = 1500.5,
                                                .price = 3001,
                                                .amount = 2,
                                                .vatPercent = 15,
                                                .discount = 100,
                                                .other = 50,
                                                .barcode = "4780000000001",
                                                .labels = c.labels,
                                                .ownerType = 2,
                                                .commissionInfo = c.commission,
                                                .isBottling = true,
                                                .fixedPortionMl = 50,
                                                .productId = "p-1"}));
    }
}

TEST(SaleReceiptService, TheReceiptCarriesTheOpenShiftOrAnEmptyOne) {
    SaleRig rig;
    const FiscalReceipt none = rig.sales->buildCanonicalReceipt("Ali", {saleLine(10)}, {10, 0}, "");
    EXPECT_EQ(none.shiftId, "");
    EXPECT_EQ(none.receivedCash, 1000);
    EXPECT_EQ(none.receiptType, FiscalReceiptType::purchase);
    EXPECT_EQ(none.operation, FiscalOperation::sale);
    EXPECT_EQ(none.totalVat, 0);
    EXPECT_EQ(none.queueNumber, std::nullopt);
    EXPECT_EQ(none.time.size(), 19u);

    ASSERT_TRUE(runTask(rig.shifts->openShift("Ali")).success);
    EXPECT_TRUE(rig.sale("pay-1", {saleLine(10)}, {10, 0}).ok);
    EXPECT_EQ(rig.queue.fake.operations().back()["shift_id"], "SH-1");
    EXPECT_EQ(rig.queue.job("pay-1").shiftId, "SH-1");
}

// A receipt handed to the module without an answer may be registered already: the cashier is
// told to look at the module, not that it will be retried, and asking again sends nothing.
TEST(SaleReceiptService, AReceiptHeldInDoubtIsNotCalledPending) {
    SaleRig rig({.timeouts = {.receive = 300ms}});
    rig.queue.fake.scriptOperations({FakeRahmatAnswer::hang()});
    const char* inDoubt = "Chek holati noaniq — modulga qayta yuborilmadi, MK Fiskal'da tekshiring";
    const SaleResult first = rig.sale("pay-1", {saleLine(10)}, {10, 0});
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.message, inDoubt);
    EXPECT_EQ(rig.queue.job("pay-1").status, "FAILED");
    const SaleResult again = rig.sale("pay-1", {saleLine(10)}, {10, 0});
    EXPECT_EQ(again.message, inDoubt);
    EXPECT_EQ(rig.queue.fake.operations().size(), 1u);
    const SaleResult refund =
        runTask(rig.sales->submitRefund("Ali", {saleLine(10)}, std::nullopt, {10, 0}, "pay-1", {}));
    EXPECT_TRUE(refund.ok) << "the refund is a job of its own";
}

TEST(SaleReceiptService, ARefundNamesTheOriginalReceiptAndIsReportedAsARefund) {
    SaleRig rig;
    const RahmatRefundInfo original{.terminalId = FakeRahmat::kTerminalId,
                                    .receiptSeq = 41,
                                    .dateTime = "20240301100509",
                                    .fiscalSign = "800000000041"};
    const SaleResult result = runTask(rig.sales->submitRefund(
        "Vali", {saleLine(10)}, std::string("sale-9"), {0, 10}, "ref-1", original));
    ASSERT_TRUE(result.ok);
    const Json sent = rig.queue.fake.operations().back();
    EXPECT_EQ(sent["module_operation_type"], 4);
    EXPECT_EQ(sent["RefundInfo"]["FiscalSign"], "800000000041");
    EXPECT_EQ(sent["RefundInfo"]["ReceiptSeq"], 41);
    EXPECT_EQ(sent["RefundInfo"]["TerminalID"], FakeRahmat::kTerminalId);
    EXPECT_EQ(sent["RefundInfo"]["ReceiptSaleId"], "sale-9");
    EXPECT_FALSE(sent.contains("queue_number"));
    ASSERT_TRUE(rig.waitForReports(1));
    EXPECT_EQ(rig.reports()[0].header("Idempotency-Key"), "sync-refund-ref-1");
    EXPECT_EQ(SaleRig::body(rig.reports()[0])["receiptType"], "REFUND");
    EXPECT_EQ(SaleRig::body(rig.reports()[0])["cardAmount"], 1000);

    const SaleResult empty =
        runTask(rig.sales->submitRefund("Vali", {}, std::nullopt, {0, 10}, "ref-2", original));
    EXPECT_EQ(empty.message, "Qaytarish ro'yxati bo'sh");
    rig.queue.fake.stop();
    const SaleResult pending = runTask(
        rig.sales->submitRefund("Vali", {saleLine(10)}, std::nullopt, {0, 10}, "ref-3", original));
    EXPECT_EQ(pending.message, "Qaytarish chek yuborilmadi — outbox'da PENDING");
}

// The report never reaches the terminal's answer: a cloud in trouble leaves one warning.
TEST(SaleReceiptService, ACloudThatFailsLeavesOnlyAWarning) {
    SaleRig rig;
    rig.cloud.script("POST", kReportPath, {FakeAnswer::json(503, R"({"error":"down"})")});
    test::LogCapture log("fiscal_receipt_sync");
    const SaleResult result = rig.sale("pay-1", {saleLine(10)}, {10, 0});
    EXPECT_TRUE(result.ok);
    ASSERT_TRUE(test::spinUntil(
        [&] { return !log.messages(LogLevel::Warning, "fiscal receipt sync failed: ").empty(); },
        10000));
    test::spinFor(200);
    EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u)
        << testing::PrintToString(log.messages(LogLevel::Warning));
    EXPECT_EQ(rig.reports().size(), 4u) << "the cloud client's own retries";

    // Answered below 500, whatever the status, the report is done with.
    rig.cloud.script("POST", kReportPath, {FakeAnswer::json(409, R"({"error":"dup"})")});
    EXPECT_TRUE(rig.sale("pay-2", {saleLine(10)}, {10, 0}).ok);
    ASSERT_TRUE(rig.waitForReports(5));
    test::spinFor(200);
    EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u);
}

// The report is on its way by itself: a sync service and sale service gone before the cloud
// answers change nothing of it.
TEST(SaleReceiptService, TheReportOutlivesTheServices) {
    SaleRig rig;
    rig.cloud.script("POST", kReportPath, {FakeAnswer::json(201).after(300ms)});
    test::LogCapture log("fiscal_receipt_sync");
    EXPECT_TRUE(rig.sale("pay-1", {saleLine(10)}, {10, 0}).ok);
    rig.sales.reset();
    rig.sync.reset();
    ASSERT_TRUE(rig.waitForReports(1));
    test::spinFor(500);
    EXPECT_TRUE(log.messages(LogLevel::Warning).empty());
}

}  // namespace
}  // namespace kelmor
