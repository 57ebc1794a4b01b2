// The FDS receipt mapping (one table and one golden body) and the FDS provider against the
// fake drive: two steps, the one repair before the second registration, the flush in batches,
// and which refusals are permanent.
#include "fiscal_client/fds/fds_provider.h"

#include "fiscal_client/fds/fds_client.h"
#include "fiscal_client/fds/fds_receipt_mapper.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_fds.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::FakeFds;
using test::FakeFdsAnswer;
using test::runTask;
namespace fdsCall = test::fds_call;

// Follows a receipt from the FiscalReceipt through the mapping to a registered result. The mapper
// tests change fields of a one-line receipt and read the JSON that comes out. The provider tests
// share a rig of fake drive, client and provider: prepare maps the receipt and obtains a TXID, and
// commit registers that token, so it needs a prepared submission. Failures of these two steps
// arrive as exceptions whose text is compared, while a failing flush only leaves a warning. The
// fake's call counts show which steps really ran.
FiscalReceiptItem breadLine() {
    FiscalReceiptItem item;
    item.name = "Non";
    item.spic = "10101001001000000";
    item.packageCode = "1500";
    item.price = 12.5;
    item.amount = 1;
    item.vatPercent = 12;
    return item;
}

// The received sums are already in hundredths while an item's price is not: 1250 here matches the
// bread line's 12.5. Only the item's money fields are multiplied by 100 in the mapping.
FiscalReceipt saleOf(std::vector<FiscalReceiptItem> items) {
    FiscalReceipt r;
    r.time = "2026-12-16 10:00:00";
    r.receivedCash = 1250;
    r.items = std::move(items);
    return r;
}

TEST(FdsReceiptMapper, EachRuleOfTheMapping) {
    struct Case {
        const char* name;
        // Changes a fresh receipt before the mapping; the check then sees only the resulting JSON.
        std::function<void(FiscalReceipt&)> change;
        std::function<void(const nlohmann::ordered_json&)> check;
    };
    // Returns a copy that is not const, so looking up a missing key in it adds a null and the
    // comparison fails. On a const JSON object such a lookup would be undefined.
    const auto item0 = [](const nlohmann::ordered_json& j) { return j["Items"][0]; };
    // 0.125 times 100 is 12.5, which becomes 13; rounding half to even would give 12. Zero is
    // treated differently by field: an owner type of 0 is a real value and is sent, with 99
    // standing in only when none is given, while 0 units count as none and the key is left out.
    const std::vector<Case> cases{
        {"price 12.5 sum", [](FiscalReceipt&) {},
         [&](const auto& j) { EXPECT_EQ(item0(j)["Price"], 1250); }},
        {"price 0.125 sum rounds away from zero",
         [](FiscalReceipt& r) { r.items[0].price = 0.125; },
         [&](const auto& j) { EXPECT_EQ(item0(j)["Price"], 13); }},
        {"amount stays as it is", [](FiscalReceipt& r) { r.items[0].amount = 0.5; },
         [&](const auto& j) { EXPECT_EQ(item0(j)["Amount"], 0.5); }},
        {"no owner type", [](FiscalReceipt&) {},
         [&](const auto& j) { EXPECT_EQ(item0(j)["OwnerType"], 99); }},
        {"owner type given", [](FiscalReceipt& r) { r.items[0].ownerType = 0; },
         [&](const auto& j) { EXPECT_EQ(item0(j)["OwnerType"], 0); }},
        {"no units, no labels, no barcode", [](FiscalReceipt&) {},
         [&](const auto& j) {
             // Units and labels disappear when they are not set, but the barcode key stays with an
             // empty string.
             EXPECT_FALSE(item0(j).contains("Units"));
             EXPECT_FALSE(item0(j).contains("Labels"));
             EXPECT_EQ(item0(j)["Barcode"], "");
         }},
        {"units 0 left out", [](FiscalReceipt& r) { r.items[0].units = 0; },
         [&](const auto& j) { EXPECT_FALSE(item0(j).contains("Units")); }},
        {"card type with blanks",
         [](FiscalReceipt& r) { r.extraInfo = FiscalExtraInfo{.cardType = " 2 "}; },
         [](const auto& j) {
             // The blanks are trimmed and the text becomes the number 2. Comparing the whole
             // object also shows that unset fields add no keys.
             EXPECT_EQ(j["ExtraInfo"], (nlohmann::ordered_json{{"CardType", 2}}));
         }},
        {"card type a word",
         [](FiscalReceipt& r) {
             r.extraInfo = FiscalExtraInfo{.cardType = "abc", .cardNumber = "8600****1234"};
         },
         [](const auto& j) {
             // A card type that is not a number drops only its own key; the card number beside it
             // is still sent.
             EXPECT_EQ(j["ExtraInfo"], (nlohmann::ordered_json{{"CardNumber", "8600****1234"}}));
         }},
        {"no location", [](FiscalReceipt&) {},
         [](const auto& j) {
             // The location is written even when none is given, with zero coordinates, whereas the
             // two other optional blocks are left out.
             EXPECT_EQ(j["Location"],
                       (nlohmann::ordered_json{{"Latitude", 0.0}, {"Longitude", 0.0}}));
             EXPECT_FALSE(j.contains("ExtraInfo"));
             EXPECT_FALSE(j.contains("RefundInfo"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FiscalReceipt receipt = saleOf({breadLine()});
        c.change(receipt);
        c.check(FdsReceiptMapper::toRequest("dev", receipt, "EP1").toJson());
    }
}

TEST(FdsReceiptMapper, APassthroughReceiptIsRefused) {
    const FiscalReceipt passthrough = FiscalReceipt::legacyRahmatPassthrough(
        nlohmann::ordered_json{{"module_operation_type", 3}, {"receipt_gnk_receivedcash", 100}});
    // Caught by hand because the text is checked along with the type; FAIL() reports a mapping
    // that went through.
    try {
        FdsReceiptMapper::toRequest("dev", passthrough, "");
        FAIL() << "no refusal";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Rahmat passthrough chekini FDS ga yuborib bo'lmaydi \u2014 qator "
                               "provideri RAHMAT bo'lib qadalgan bo'lishi kerak");
    }
}

TEST(FdsReceiptMapper, AFullRefundBodyHasItsKeysInTheServicesOrder) {
    FiscalReceiptItem line = breadLine();
    line.barcode = "4780000000017";
    line.labels = {"0104780000000017215abc"};
    line.units = 2;
    line.ownerType = 1;
    line.amount = 2;
    line.price = 25;
    // As a double 1.005 lies slightly below its written value, so times 100 it is about 100.4999
    // and rounds to 100, not 101.
    line.discount = 1.005;
    line.other = 0.5;
    // Fits the 12 percent contained in a price of 25: 25 × 12 / 112 is about 2.68, sent as 268.
    line.vat = 2.68;
    line.commissionInfo = FiscalCommissionInfo{.tin = "301234567"};
    // This field and the next two have no key in the expected body, so the mapping has to leave
    // them out.
    line.goodPrice = 12.5;
    line.voucher = 3;
    line.productId = "p-1";
    FiscalReceipt r = saleOf({line});
    r.operation = FiscalOperation::refund;
    r.receivedCash = 0;
    r.receivedCard = 2500;
    r.location = FiscalLocation{.latitude = 41.3, .longitude = 69.25};
    // Set in a different order from the one expected in the body, where the QR payment id comes
    // first; the order comes from the mapping.
    r.extraInfo = FiscalExtraInfo{
        .cardType = "1", .cardNumber = "8600", .pptid = "PP1", .qrPaymentId = "QR1"};
    r.originalReceipt = FiscalOriginalReceipt{
        .terminalId = "UZ1", .receiptSeq = 41, .dateTime = "20261216093000", .fiscalSign = "FS1"};
    // Compared as dumped text, because comparing parsed JSON would not show how numbers are
    // written. The amount stays a floating-point number and prints as 2.0, while units print as 2.
    // A refund changes Operation to 1 and leaves Type at 0.
    EXPECT_EQ(FdsReceiptMapper::toRequest("dev", r, "EP000000000123").toJson().dump(),
              R"({"senderInfo":{"name":"Kelmor","sn":"EP000000000123","version":"dev"},)"
              R"("ReceivedCash":0,"ReceivedCard":2500,"Time":"2026-12-16 10:00:00","Type":0,)"
              R"("Operation":1,"Location":{"Latitude":41.3,"Longitude":69.25},)"
              R"("Items":[{"Name":"Non","SPIC":"10101001001000000","Barcode":"4780000000017",)"
              R"("Labels":["0104780000000017215abc"],"Units":2,"PackageCode":"1500","OwnerType":1,)"
              R"("Price":2500,"Amount":2.0,"Discount":100,"Other":50,"VATPercent":12,"VAT":268,)"
              R"("CommissionInfo":{"TIN":"301234567"}}],)"
              R"("ExtraInfo":{"QRPaymentID":"QR1","CardType":1,"CardNumber":"8600","PPTID":"PP1"},)"
              R"("RefundInfo":{"TerminalID":"UZ1","ReceiptSeq":41,"DateTime":"20261216093000",)"
              R"("FiscalSign":"FS1"}})");
}

// The member order matters: the client's initializer needs the fake's address and the provider's
// needs the client. Destruction runs the other way, so the fake outlives both.
struct FdsRig {
    FakeFds fake;
    std::shared_ptr<FdsClient> client = std::make_shared<FdsClient>(fake.baseUrl());
    FdsProvider provider{client, "dev", [] { return std::string("EP7"); }, nullptr};

    // Throws when the prepare step fails, which the tests catch through errorOf.
    FiscalSubmission prepared() { return runTask(provider.prepare(saleOf({breadLine()}))); }
};

// An empty string means that nothing was thrown, so it can stand for success in the tables below.
std::string errorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(FdsProvider, PrepareGetsATxidForTheMappedReceipt) {
    FdsRig rig;
    const FiscalSubmission submission = rig.prepared();
    ASSERT_TRUE(submission.token);
    // The fake files each receipt body under the TXID it gave out, so the token leads to exactly
    // what was sent.
    ASSERT_TRUE(rig.fake.receipts().contains(*submission.token));
    const auto& body = rig.fake.receipts().at(*submission.token);
    // The serial number comes from the function the rig passes in and the version from its second
    // argument.
    EXPECT_EQ(body["senderInfo"],
              (nlohmann::ordered_json{{"name", "Kelmor"}, {"sn", "EP7"}, {"version", "dev"}}));
    EXPECT_EQ(body["Items"][0]["Price"], 1250);
    // Preparing stops at the TXID; registering is left to the commit.
    EXPECT_EQ(rig.fake.count(fdsCall::kRegister), 0);

    // Scripted after the first prepare has gone through, so only the second one meets the refusal.
    // The provider puts the name of the call in front of the drive's text.
    rig.fake.script(fdsCall::kGetTxId, {FakeFdsAnswer::text(500, "FM band")});
    EXPECT_EQ(errorOf([&] { rig.prepared(); }), "GetTXID xato: FM band");
}

TEST(FdsProvider, WithoutADriveNeitherStepReachesTheService) {
    FdsRig rig;
    rig.fake.setDevices(nlohmann::ordered_json::array());
    EXPECT_EQ(errorOf([&] { rig.prepared(); }), "FM topilmadi (FiscalDrive/List bo'sh)");
    EXPECT_EQ(errorOf([&] {
                  // The token is filled in here, so the refusal can only come from the missing
                  // drive and not from the token check.
                  runTask(rig.provider.commit(
                      FiscalSubmission{.token = "TX1", .receipt = saleOf({breadLine()})}));
              }),
              "FM topilmadi (FiscalDrive/List bo'sh)");
    // Counts cannot be negative, so a sum of 0 means that neither call was made.
    EXPECT_EQ(rig.fake.count(fdsCall::kGetTxId) + rig.fake.count(fdsCall::kRegister), 0);
}

TEST(FdsProvider, ACommitWithoutATokenSendsNothing) {
    FdsRig rig;
    // A missing token and an empty one are refused alike.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        EXPECT_EQ(errorOf([&] {
                      runTask(rig.provider.commit(
                          FiscalSubmission{.token = token, .receipt = saleOf({breadLine()})}));
                  }),
                  "FDS commit uchun TXID shart \u2014 prepare bajarilmagan");
    }
    // Not even the device list was asked for: the token is checked before the factory id is looked
    // up.
    EXPECT_TRUE(rig.fake.requests().empty());
}

TEST(FdsProvider, ARegistrationIsRepairedOnceAndRegisteredAgain) {
    struct Case {
        const char* name;
        std::vector<FakeFdsAnswer> registrations;
        int stateSyncs;
        // A commit that succeeds flushes once at the end, and a repair by flush adds one more. A
        // second failure therefore leaves 1, from the repair alone.
        int receiptSyncs;  // the repair's and the one after a success
        int registers;
        std::string error;  // "" for a result
    };
    // A clock error or code 9091 is repaired with a state sync, any other failure with a receipt
    // flush, even a cut connection. In the 9091 case this makes one state sync, two registrations
    // and one closing flush. When the second registration fails too, its own text is reported and
    // not the first one's, with the call's name standing in for an empty body.
    const std::vector<Case> cases{
        {"success at once", {}, 0, 1, 1, ""},
        {"clock out of sync, in capitals",
         {FakeFdsAnswer::text(500, "ERROR: DATETIME_SYNC needed")},
         1,
         1,
         2,
         ""},
        {"code 9091", {FakeFdsAnswer::text(400, "9091")}, 1, 1, 2, ""},
        {"anything else", {FakeFdsAnswer::text(500, "SEND_ALL_RECEIPTS first")}, 0, 2, 2, ""},
        {"a cut connection", {FakeFdsAnswer::close()}, 0, 2, 2, ""},
        {"failing twice",
         {FakeFdsAnswer::text(500, "first"), FakeFdsAnswer::text(500, "SPIC_NOT_FOUND")},
         0,
         1,
         2,
         "SPIC_NOT_FOUND"},
        {"failing twice without a body",
         {FakeFdsAnswer::text(500, "first"), FakeFdsAnswer::text(500, "")},
         0,
         1,
         2,
         "RegisterTXID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FdsRig rig;
        const FiscalSubmission submission = rig.prepared();
        // Once the scripted answers are used up the fake answers normally, so a single scripted
        // failure lets the second registration succeed.
        rig.fake.script(fdsCall::kRegister, c.registrations);
        // Stays empty when the commit throws, since the assignment is then never reached.
        std::optional<FiscalResult> result;
        const std::string error =
            errorOf([&] { result = runTask(rig.provider.commit(submission)); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(rig.fake.count(fdsCall::kStateSync), c.stateSyncs);
        EXPECT_EQ(rig.fake.count(fdsCall::kSyncReceipts), c.receiptSyncs);
        EXPECT_EQ(rig.fake.count(fdsCall::kRegister), c.registers);
        // The repeat must send the TXID from the prepare step again, not obtain a new one.
        for (const auto& reg : rig.fake.registrations())
            EXPECT_EQ(reg.txid, *submission.token);
        if (c.error.empty()) {
            ASSERT_TRUE(result);
            // The drive's sequence number is a JSON number, but the result carries it as text.
            EXPECT_EQ(result->receiptSeq, "1");
            EXPECT_EQ(result->fiscalSign, "300000000001");
            EXPECT_EQ(result->terminalId, FakeFds::kTerminalId);
            EXPECT_NE(result->qrUrl.find("r=1"), std::string::npos);
        }
    }
}

TEST(FdsProvider, AFlushAfterASuccessThatFailsKeepsTheResult) {
    FdsRig rig;
    const FiscalSubmission submission = rig.prepared();
    // A count given as text raises a decoding error inside the flush. The receipt is already
    // registered at that point, so the error must not turn the commit into a failure.
    rig.fake.script(fdsCall::kSyncReceipts,
                    {FakeFdsAnswer::json(200, R"({"SuccessfulsCount":"x"})")});
    test::LogCapture log("fds_provider");
    const FiscalResult result = runTask(rig.provider.commit(submission));
    EXPECT_EQ(result.receiptSeq, "1");
    // The swallowed error still leaves exactly one warning behind.
    EXPECT_EQ(log.messages(LogLevel::Warning, "register dan keyin OFD flush yiqildi: ").size(), 1u);
}

TEST(FdsProvider, TheFlushSendsAtMostTenBatches) {
    struct Case {
        const char* name;
        int unsent;
        int calls;
        std::vector<std::string> warnings;
        int batchLines;
    };
    // A batch takes 32 receipts and an answer of 0 ends the flush. With 40 unsent the calls send
    // 32, 8 and 0, which makes three calls but only two batch lines. With 1000 the tenth batch
    // brings the total to 320, and the flush stops with a warning and leaves the rest.
    const std::vector<Case> cases{
        {"never ends",
         1000,
         10,
         {"OFD flush 10 batch dan keyin ham tugamadi \u2014 keyingi sweep davom ettiradi"},
         10},
        {"nothing to send", 0, 1, {}, 0},
        {"two batches", 40, 3, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FdsRig rig;
        rig.fake.setUnsent(c.unsent);
        // The level is shared by the whole process, so it is saved here and put back right after
        // the flush, before any check. Without lowering it to Fine the batch lines might not be
        // logged.
        const LogLevel before = logging::rootLevel();
        logging::setRootLevel(LogLevel::Fine);
        test::LogCapture log("fds_provider");
        runTask(rig.provider.flushToOfd());
        logging::setRootLevel(before);
        EXPECT_EQ(rig.fake.count(fdsCall::kSyncReceipts), c.calls);
        EXPECT_EQ(log.messages(LogLevel::Warning), c.warnings);
        EXPECT_EQ(log.messages(LogLevel::Fine, "OFD flush batch ").size(),
                  static_cast<std::size_t>(c.batchLines));
        // Progress belongs at the Fine level, so a regular flush leaves nothing at Info.
        EXPECT_TRUE(log.messages(LogLevel::Info).empty());
    }
    FdsRig failing;
    failing.fake.script(fdsCall::kSyncReceipts, {FakeFdsAnswer::text(503, "OFD yo'q")});
    test::LogCapture log("fds_provider");
    // A refused sync does not leave the flush as an exception, so this plain call would fail the
    // test if it did.
    runTask(failing.provider.flushToOfd());
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"OFD flush xato: OFD yo'q"});
}

TEST(FdsProvider, OnlyTheDrivesOwnRefusalsNamingABadValueArePermanent) {
    FdsRig rig;
    struct Case {
        const char* text;
        FiscalCallOutcome outcome;
        bool permanent;
    };
    // A bad value named in any letter case makes a refusal permanent, unless the text also holds a
    // mark of a passing state such as AUTHFAIL, 9091 or SEND_ALL_RECEIPTS, which wins. The last
    // case repeats the first one's text with the outcome in doubt and is not permanent, because
    // the drive did not clearly give that answer.
    for (const Case& c : std::vector<Case>{
             {"SPIC_NOT_FOUND", FiscalCallOutcome::answered, true},
             {"invalid_package_code: 1500", FiscalCallOutcome::answered, true},
             {"Invalid_VAT", FiscalCallOutcome::answered, true},
             {"AUTHFAIL invalid_vat", FiscalCallOutcome::answered, false},
             {"9091 spic_invalid", FiscalCallOutcome::answered, false},
             {"SEND_ALL_RECEIPTS invalid_mark", FiscalCallOutcome::answered, false},
             {"FM band", FiscalCallOutcome::answered, false},
             {"SPIC_NOT_FOUND", FiscalCallOutcome::inDoubt, false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rig.provider.isPermanentError(FdsProviderException(
                      c.text, c.outcome, c.outcome == FiscalCallOutcome::answered)),
                  c.permanent);
    }
    // The same text in another exception type does not count, so the decision needs the provider's
    // own exception with its outcome.
    EXPECT_FALSE(rig.provider.isPermanentError(std::runtime_error("SPIC_NOT_FOUND")));
}

}  // namespace
}  // namespace kelmor
