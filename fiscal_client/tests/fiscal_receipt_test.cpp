// The stored form of a fiscal receipt: what the outbox writes must read back as the same
// receipt, old and odd stored values must read the way the readers promise, and a value of the
// wrong kind must be refused rather than guessed.
#include "fiscal_client/core/fiscal_receipt.h"

#include "core/utils/json_text.h"
#include "tests/support/decoding_error_of.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// Pins down the JSON form of FiscalReceipt in both directions. The minimal and full builders
// supply a receipt with only the required values and one with the optional parts filled in; toJson
// and encodeJson turn them into text, and read turns text back through fromJson. Tables of small
// JSON texts then cover lenient reading and refusal, and the last tests cover wrapping an old
// Rahmat body and the text form of a receipt time. Key order matters throughout, which is why
// OrderedJson is used.
FiscalReceipt minimal() {
    return FiscalReceipt{
        .time = "2024-03-01 10:05:09", .receivedCash = 1500000, .receivedCard = 25};
}

// The values are picked to catch losses in a round trip: fractions in prices and amounts, an empty
// string among the labels and an empty cardType, which must not be mistaken for missing ones. The
// second item leaves most fields at their defaults, so both forms of an item are written.
FiscalReceipt full() {
    FiscalReceipt r = minimal();
    r.operation = FiscalOperation::refund;
    r.receiptType = FiscalReceiptType::credit;
    r.totalVat = 12;
    r.items = {
        FiscalReceiptItem{.name = "Osh",
                          .spic = "10202001001000000",
                          .packageCode = "1501234",
                          .goodPrice = 35000.5,
                          .price = 70001,
                          .amount = 2,
                          .vatPercent = 12,
                          .discount = 1000.25,
                          .other = 500,
                          .barcode = "4780000000017",
                          .labels = {"01047800000000172100000000000", ""},
                          .units = 1,
                          .ownerType = 2,
                          .commissionInfo = FiscalCommissionInfo{.tin = "301234567"},
                          .withoutVat = true,
                          .isBottling = true,
                          .noCheckMark = true,
                          .fixedPortionMl = 330,
                          .productId = "p-1"},
        FiscalReceiptItem{.name = "Choy", .spic = "1", .packageCode = "2", .amount = 0.5},
    };
    r.location = FiscalLocation{.latitude = 41.311081, .longitude = 69.240562};
    r.extraInfo = FiscalExtraInfo{.cardType = "", .qrPaymentId = "qr-9"};
    r.cashierName = "Dilnoza";
    r.shiftId = "SH-4";
    r.originalReceipt = FiscalOriginalReceipt{.terminalId = "UZ1",
                                              .receiptSeq = 77,
                                              .dateTime = "2024-02-29 09:00:00",
                                              .fiscalSign = "800012"};
    r.queueNumber = "A-17";
    r.originalSaleId = "sale-1";
    // An arbitrary JSON object is carried inside the receipt and has to come back equal, like the
    // typed fields.
    r.rahmatPassthrough = OrderedJson{{"module_operation_type", 4}};
    return r;
}

// Text that is not JSON at all fails in parse, before fromJson is reached, so the cases below use
// well-formed JSON only.
FiscalReceipt read(const std::string& text) {
    return FiscalReceipt::fromJson(OrderedJson::parse(text));
}

TEST(FiscalReceiptJson, ARequiredOnlyReceiptWritesSevenKeysInOrder) {
    // These seven keys are written even when their value is zero or an empty list; optional parts
    // that are not set leave no key at all.
    EXPECT_EQ(encodeJson(minimal().toJson()),
              R"({"time":"2024-03-01 10:05:09","receiptType":0,"operation":0,)"
              R"("receivedCash":1500000,"receivedCard":25,"totalVat":0,"items":[]})");
    FiscalReceipt refund = minimal();
    refund.operation = FiscalOperation::refund;
    EXPECT_EQ(refund.toJson()["operation"], 1);
    // The operation and the receipt type are separate numbers: a refund moves operation from 0 to
    // 1 and leaves receiptType at 0.
    EXPECT_EQ(refund.toJson()["receiptType"], 0);
}

TEST(FiscalReceiptJson, WrittenAndReadBackIsTheSameReceipt) {
    // Equality alone would miss a field that operator== ignores, and text alone would miss one
    // that is never written, so both are compared.
    for (const FiscalReceipt& r : {minimal(), full()}) {
        const std::string text = encodeJson(r.toJson());
        SCOPED_TRACE(text);
        EXPECT_EQ(read(text), r);
        // The order of the optional keys is fixed too.
        EXPECT_EQ(encodeJson(read(text).toJson()), text);
    }
    // full() sets neither vat nor voucher on this item, yet both keys are expected: plain amounts
    // are written at their default, unlike the optional fields.
    const OrderedJson item = full().items[0].toJson();
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name",       "spic",       "packageCode", "goodPrice",
                                        "price",      "amount",     "vatPercent",  "vat",
                                        "discount",   "other",      "voucher",     "barcode",
                                        "labels",     "units",      "ownerType",   "commissionInfo",
                                        "withoutVat", "isBottling", "noCheckMark", "fixedPortionMl",
                                        "productId"}));
}

TEST(FiscalReceiptJson, OddStoredValuesReadAsPromised) {
    // Each case pairs a stored text with its own check, since every odd value touches different
    // fields.
    struct Case {
        const char* json;
        std::function<void(const FiscalReceipt&)> check;
    };
    const std::vector<Case> cases{
        {R"({"operation":7})",
         [](const FiscalReceipt& r) { EXPECT_EQ(r.operation, FiscalOperation::sale); }},
        {R"({})",
         [](const FiscalReceipt& r) {
             // An empty object is accepted: missing keys fall back to a sale, no items and an
             // empty time.
             EXPECT_EQ(r.operation, FiscalOperation::sale);
             EXPECT_TRUE(r.items.empty());
             EXPECT_EQ(r.time, "");
         }},
        {R"({"receiptType":2})",
         [](const FiscalReceipt& r) { EXPECT_EQ(r.receiptType, FiscalReceiptType::credit); }},
        {R"({"receivedCash":123.9,"receivedCard":-0.5})",
         [](const FiscalReceipt& r) {
             // Fractions are cut toward zero, not rounded or floored: 123.9 gives 123, and -0.5
             // gives 0 rather than -1.
             EXPECT_EQ(r.receivedCash, 123);
             EXPECT_EQ(r.receivedCard, 0);
         }},
        {R"({"time":20240301,"shiftId":12})",
         [](const FiscalReceipt& r) {
             // A number in a text field is taken as its decimal text, so 12 becomes "12".
             EXPECT_EQ(r.time, "20240301");
             EXPECT_EQ(r.shiftId, "12");
         }},
        {R"({"items":[{"withoutVat":"true","isBottling":1,"noCheckMark":true}]})",
         [](const FiscalReceipt& r) {
             // Only a JSON true sets a flag; the text "true" and the number 1 both read as false
             // without an error.
             EXPECT_FALSE(r.items[0].withoutVat);
             EXPECT_FALSE(r.items[0].isBottling);
             EXPECT_TRUE(r.items[0].noCheckMark);
             EXPECT_TRUE(r.items[0].labels.empty());
         }},
        {R"({"items":[{"commissionInfo":{"tin":""}}]})",
         [](const FiscalReceipt& r) { EXPECT_FALSE(r.items[0].commissionInfo); }},
        {R"({"items":[{"commissionInfo":{"tin":"","pinfl":"3"}}]})",
         [](const FiscalReceipt& r) {
             // A commission needs at least one non-empty id: the empty tin alone in the case above
             // gives none, while adding pinfl "3" makes it present.
             ASSERT_TRUE(r.items[0].commissionInfo);
             EXPECT_EQ(r.items[0].commissionInfo->pinfl, "3");
         }},
        {R"({"extraInfo":{}})", [](const FiscalReceipt& r) { EXPECT_FALSE(r.extraInfo); }},
        {R"({"extraInfo":{"cardType":""}})",
         [](const FiscalReceipt& r) {
             // Here an empty string does count: the key's presence is enough to keep extraInfo,
             // while the empty object above reads as none.
             ASSERT_TRUE(r.extraInfo);
             EXPECT_EQ(r.extraInfo->cardType, "");
         }},
        {R"({"location":{"latitude":41.3}})",
         [](const FiscalReceipt& r) { EXPECT_FALSE(r.location); }},
        {R"({"location":{"latitude":41.3,"longitude":"69"}})",
         [](const FiscalReceipt& r) { EXPECT_FALSE(r.location); }},
        {R"({"originalReceipt":{"fiscalSign":"9"}})",
         [](const FiscalReceipt& r) {
             // A lone fiscalSign is enough for an original receipt, and the missing receiptSeq
             // reads as 0. A location is stricter: without two numeric coordinates it is dropped
             // whole.
             EXPECT_EQ(r.originalReceipt,
                       (FiscalOriginalReceipt{.receiptSeq = 0, .fiscalSign = "9"}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        c.check(read(c.json));
    }

    // An empty label list is not written, and a missing one reads back as empty, so the round trip
    // still holds.
    FiscalReceipt noLabels = minimal();
    noLabels.items = {FiscalReceiptItem{.name = "x"}};
    EXPECT_FALSE(noLabels.toJson()["items"][0].contains("labels"));
}

TEST(FiscalReceiptJson, AValueOfTheWrongKindIsRefused) {
    struct Case {
        const char* json;
        const char* message;
        const char* path;
    };
    // The path names the object that holds the bad value, not the key: a wrong price in the first
    // item gives items[0], while a wrong key at the top level gives an empty path. The key itself
    // appears in the message.
    const std::vector<Case> cases{
        {R"({"items":"x"})", R"("items" must be a list, got string)", ""},
        {R"({"items":[1]})", R"("item" must be an object, got number)", "items[0]"},
        {R"({"receivedCash":"12"})", R"("receivedCash" must be a number, got string)", ""},
        {R"({"items":[{"price":"1"}]})", R"("price" must be a number, got string)", "items[0]"},
        {R"({"location":[]})", R"("location" must be an object, got array)", ""},
        {R"({"operation":true})", R"("operation" must be a number, got boolean)", ""},
        {R"([])", R"("receipt" must be an object, got array)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The helper hands back the decoding error thrown by the call, or none, so a value that
        // was accepted fails at the next line.
        const auto error = test::decodingErrorOf([&] { read(c.json); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), c.message);
        EXPECT_EQ(error->path(), c.path);
    }
}

TEST(FiscalReceiptJson, ALegacyRahmatBodyIsWrappedWhole) {
    const OrderedJson refundBody = OrderedJson::parse(
        R"({"module_operation_type":4,"receipt_gnk_time":"2024-03-01 10:00:00",)"
        R"("receipt_gnk_receivedcash":1000.7,"receipt_gnk_receivedcard":200,)"
        R"("receipt_cashier_name":"Ali","shift_id":15,"items":[{"product_name":"x"}]})");
    const FiscalReceipt refund = FiscalReceipt::legacyRahmatPassthrough(refundBody);
    // A module_operation_type of 4 marks a refund; the receipt type stays purchase, as it does for
    // any receipt that is not told otherwise.
    EXPECT_EQ(refund.operation, FiscalOperation::refund);
    EXPECT_EQ(refund.receiptType, FiscalReceiptType::purchase);
    EXPECT_EQ(refund.time, "2024-03-01 10:00:00");
    // The same cut toward zero applies to the old body: 1000.7 becomes 1000.
    EXPECT_EQ(refund.receivedCash, 1000);
    EXPECT_EQ(refund.receivedCard, 200);
    EXPECT_EQ(refund.cashierName, "Ali");
    EXPECT_EQ(refund.shiftId, "15");
    // The old body's items are not translated into typed ones. They live on only inside
    // rahmatPassthrough, which must equal the body as it came.
    EXPECT_TRUE(refund.items.empty());
    EXPECT_EQ(refund.rahmatPassthrough, refundBody);
    EXPECT_FALSE(refund.location);

    // Everything but the number 4 is a sale: another number, a missing key and even the text "4".
    for (const char* body :
         {R"({"module_operation_type":3})", R"({})", R"({"module_operation_type":"4"})"}) {
        SCOPED_TRACE(body);
        const FiscalReceipt sale = FiscalReceipt::legacyRahmatPassthrough(OrderedJson::parse(body));
        EXPECT_EQ(sale.operation, FiscalOperation::sale);
        EXPECT_FALSE(sale.cashierName);
    }
    // The wrapped receipt is stored like any other and keeps its body.
    EXPECT_EQ(FiscalReceipt::fromJson(refund.toJson()), refund);
}

TEST(FiscalReceiptJson, TheReceiptTimeIsLocalWallClockText) {
    const DateTime t = dateTimeFromFields(
        DateTimeFields{.year = 2024, .month = 3, .day = 1, .hour = 7, .minute = 5, .second = 9},
        false);
    // Each part is padded to two digits, so 7:5:9 becomes 07:05:09.
    EXPECT_EQ(fiscalTimeText(t), "2024-03-01 07:05:09");
}

}  // namespace
}  // namespace kelmor
