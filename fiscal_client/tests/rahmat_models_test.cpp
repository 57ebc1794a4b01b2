// The Rahmat bodies: the exact bytes of an operation request (the module reads keys by name but
// the order is part of what the old module was given), how stored bodies read back, and how the
// module's loosely typed answers are read.
#include "fiscal_client/rahmat/rahmat_models.h"
#include "fiscal_client/rahmat/rahmat_receipt_mapper.h"

#include "core/utils/json_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelmor {
namespace {

// Fills nearly every optional field, so that the keys which depend on them all show up in the
// written body. The tax amount, voucher, units, owner type and second label are set as well but
// have no key in the expected text, which pins that they are not sent.
FiscalReceipt refundReceipt() {
    FiscalReceipt r{.time = "2024-03-01 10:05:09",
                    .operation = FiscalOperation::refund,
                    .receivedCash = 1500000,
                    .receivedCard = 25};
    r.items = {FiscalReceiptItem{.name = "Osh",
                                 .spic = "10202001001000000",
                                 .packageCode = "1501234",
                                 .goodPrice = 35000.5,
                                 .price = 70001,
                                 .amount = 2,
                                 .vatPercent = 12,
                                 .vat = 9,
                                 .discount = 1000.25,
                                 .other = 500,
                                 .voucher = 7,
                                 .barcode = "4780000000017",
                                 .labels = {"0104780000000017", "second"},
                                 .units = 3,
                                 .ownerType = 1,
                                 .commissionInfo = FiscalCommissionInfo{.tin = "301234567"},
                                 .withoutVat = true,
                                 .noCheckMark = true,
                                 .fixedPortionMl = 330,
                                 .productId = "p-1"}};
    r.location = FiscalLocation{.latitude = 41.5, .longitude = 69.25};
    r.cashierName = "Dilnoza";
    r.shiftId = "SH-4";
    // The original receipt and originalSaleId end up together in one RefundInfo object. The sale
    // id is also written by itself as receipt_sale_id.
    r.originalReceipt = FiscalOriginalReceipt{.terminalId = "UZ0",
                                              .receiptSeq = 77,
                                              .dateTime = "2024-02-29 09:00:00",
                                              .fiscalSign = "800012"};
    r.queueNumber = "A-17";
    r.originalSaleId = "sale-1";
    return r;
}

// The encoded text is compared, not parsed JSON, so a moved key or a number written in another
// form fails the test even though its meaning is the same.
TEST(RahmatModels, AMappedRefundIsWrittenByteForByte) {
    const RahmatOperationRequest request =
        RahmatReceiptMapper::toOperationRequest(refundReceipt(), std::string("UZ191211501234"));
    // receipt_sum is cash plus card, 1500000 + 25 = 1500025, and does not come from the item's
    // price of 70001. Item amounts are written as decimals, so 70001 becomes 70001.0 and the count
    // 2 becomes 2.0, while the payment sums stay whole. Several values go out under two keys: the
    // terminal id, the first label, the classifier code and the package code.
    EXPECT_EQ(
        encodeJson(request.toJson()),
        R"({"module_operation_type":4,"receipt_cashier_name":"Dilnoza",)"
        R"("receipt_gnk_time":"2024-03-01 10:05:09","receipt_sum":1500025,)"
        R"("receipt_gnk_receivedcash":1500000,"receipt_gnk_receivedcard":25,)"
        R"("receipt_gnk_terminalid":"UZ191211501234","module_gnk_terminalid":"UZ191211501234",)"
        R"("shift_id":"SH-4","queue_number":"A-17","items":[{)"
        R"("classifier_class_code":"10202001001000000","product_name":"Osh",)"
        R"("product_price":35000.5,"total_product_price":70001.0,"product_discount":1000.25,)"
        R"("product_without_vat":true,"count":2.0,"product_vat_percent":12,"other":500.0,)"
        R"("is_bottling":false,"no_check_mark":true,"product_id":"p-1",)"
        R"("product_mark":"0104780000000017","product_label":"0104780000000017",)"
        R"("product_barcode":"4780000000017",)"
        R"("product_barcodes":[{"type":null,"barcode":"4780000000017"}],"fixed_qty":330,)"
        R"("ikpu":"10202001001000000","packageCode":"1501234","product_package":"1501234",)"
        R"("product_package_name":"dona","commitent_tin":"301234567"}],)"
        R"("location":{"Latitude":41.5,"Longitude":69.25},"receipt_sale_id":"sale-1",)"
        R"("RefundInfo":{"TerminalID":"UZ0","ReceiptSeq":77,"DateTime":"2024-02-29 09:00:00",)"
        R"("FiscalSign":"800012","ReceiptSaleId":"sale-1"}})");
}

// Covers keys that the mapped refund leaves out. Optional fields that are unset write nothing, but
// the cashier name is a plain text and appears as "" although nobody set it.
TEST(RahmatModels, TheRestOfTheRequestKeysKeepTheirPlace) {
    RahmatOperationRequest r{.moduleOperationType = 3, .receiptGnkTime = "t"};
    r.moduleGnkId = "G";
    r.receiptGnkReceiptSeq = "12";
    r.receiptGnkDateTime = "d";
    // A sale id alone is enough to produce RefundInfo, with ReceiptSaleId as its single key, even
    // though no refund info was set. Both keys sit between the date and the fiscal sign.
    r.receiptSaleId = "s-9";
    r.receiptGnkFiscalSign = "f";
    r.contractorName = "c";
    r.clientName = "n";
    r.clientId = "i";
    EXPECT_EQ(encodeJson(r.toJson()),
              R"({"module_operation_type":3,"receipt_cashier_name":"","receipt_gnk_time":"t",)"
              R"("module_gnk_id":"G","receipt_gnk_receiptseq":"12","receipt_gnk_datetime":"d",)"
              R"("receipt_sale_id":"s-9","RefundInfo":{"ReceiptSaleId":"s-9"},)"
              R"("receipt_gnk_fiscalsign":"f","contractor_name":"c","client_name":"n",)"
              R"("client_id":"i"})");
}

TEST(RahmatModels, AStoredBodyReadsBackAsTheRequestItHolds) {
    // Reading is lenient: 3.0 becomes the whole number 3 and the cashier 7 becomes the text "7".
    // An empty item list, a location that is not an object and a RefundInfo holding nothing but a
    // sale id all read as absent, and unknown_key is dropped.
    const OrderedJson stored = OrderedJson::parse(
        R"({"module_operation_type":3.0,"receipt_sum":100,"receipt_gnk_terminalid":"UZ5",)"
        R"("items":[],"unknown_key":1,"RefundInfo":{"ReceiptSaleId":"x"},"location":"here",)"
        R"("receipt_cashier_name":7})");
    const RahmatOperationRequest read = RahmatOperationRequest::fromJson(stored);
    EXPECT_EQ(read.moduleOperationType, 3);
    EXPECT_EQ(read.receiptCashierName, "7");
    EXPECT_FALSE(read.items);
    EXPECT_FALSE(read.refundInfo);
    EXPECT_FALSE(read.location);
    // Writing the request again does not give back the stored bytes. The missing time appears as
    // "", module_gnk_terminalid is added with the same "UZ5", and the sale id "x" is gone because
    // it stood only in RefundInfo.
    EXPECT_EQ(encodeJson(read.toJson()),
              R"({"module_operation_type":3,"receipt_cashier_name":"7","receipt_gnk_time":"",)"
              R"("receipt_sum":100,"receipt_gnk_terminalid":"UZ5","module_gnk_terminalid":"UZ5"})");

    // Items that are not objects are skipped; the rest read back as written.
    const RahmatOperationRequest mapped =
        RahmatReceiptMapper::toOperationRequest(refundReceipt(), std::string("UZ1"));
    OrderedJson written = mapped.toJson();
    // A text put among the items must neither raise an error nor turn into an empty item.
    written["items"].push_back("not an item");
    // The requests are compared, not their text, so what the mapper filled in has to survive both
    // writing and reading.
    EXPECT_EQ(RahmatOperationRequest::fromJson(written), mapped);
}

TEST(RahmatModels, TheModulesLooseNumbersAndFlagsReadAsPromised) {
    struct IntCase {
        const char* json;  // nullptr: absent
        std::int64_t expected;
    };
    // Fractions are cut towards zero, so -7.9 gives -7 and not -8. A text is read as a number
    // first and cut afterwards, which is how "12.9" gives 12 and "1e3" gives 1000. Whatever is no
    // number gives 0, and so does 1e30, which is far beyond the largest 64-bit integer, about
    // 9.2e18.
    for (const IntCase& c : std::vector<IntCase>{{nullptr, 0},
                                                 {"7", 7},
                                                 {"7.9", 7},
                                                 {"-7.9", -7},
                                                 {"\"12\"", 12},
                                                 {"\"12.9\"", 12},
                                                 {"\" 12 \"", 12},
                                                 {"\"x\"", 0},
                                                 {"true", 0},
                                                 {"1e30", 0},
                                                 {"\"1e3\"", 1000},
                                                 {"[]", 0}}) {
        SCOPED_TRACE(c.json ? c.json : "absent");
        const OrderedJson value = c.json ? OrderedJson::parse(c.json) : OrderedJson();
        // An absent key is passed as a null pointer, which is a different case from a pointer to a
        // JSON null.
        EXPECT_EQ(rahmatAsInt(c.json ? &value : nullptr), c.expected);
    }

    // The value is pasted into the JSON as it stands, so its quotes make it a text there. A shift
    // keeps this sequence as a number, under the same loose rules as above, while a receipt result
    // keeps it as text.
    for (const auto& [seq, expected] : std::vector<std::pair<const char*, std::int64_t>>{
             {R"("12")", 12}, {R"("12.9")", 12}, {R"("x")", 0}}) {
        const auto shift = RahmatShiftInfo::fromJson(
            OrderedJson::parse(std::string(R"({"receipt_gnk_receiptseq":)") + seq + "}"));
        EXPECT_EQ(shift.zReportNumber, expected) << seq;
    }
    // The serial number is looked up as fiscalData, then result, then fiscalSn. When a step is
    // missing or is not an object the result is "", not an error.
    EXPECT_EQ(RahmatShiftInfo::fromJson(OrderedJson::parse(R"({"fiscalData":{"x":1}})")).fiscalSn,
              "");
    EXPECT_EQ(RahmatShiftInfo::fromJson(OrderedJson::parse(R"({"fiscalData":"no"})")).fiscalSn, "");
    // Loose types go both ways here: the number 15 becomes the text "15" and the text "3" becomes
    // the number 3.
    const auto shift = RahmatShiftInfo::fromJson(OrderedJson::parse(
        R"({"shift_id":15,"receipt_gnk_terminalid":"T2","report_open_time":"o",)"
        R"("closetime":"c","fiscalData":{"result":{"fiscalSn":"FS1"}},"sale_count":"3"})"));
    EXPECT_EQ(shift.shiftId, "15");
    EXPECT_EQ(shift.terminalId, "T2");
    EXPECT_EQ(shift.openTime, "o");
    EXPECT_EQ(shift.closeTime, "c");
    EXPECT_EQ(shift.fiscalSn, "FS1");
    EXPECT_EQ(shift.saleCount, 3);

    // A flag is read more strictly than a number: JSON true and the exact text "true" count, while
    // 1 and "TRUE" do not.
    for (const auto& [demo, expected] : std::vector<std::pair<const char*, bool>>{
             {"true", true}, {R"("true")", true}, {"1", false}, {R"("TRUE")", false}}) {
        const auto result = RahmatReceiptResult::fromJson(
            OrderedJson::parse(std::string(R"({"demo":)") + demo + "}"));
        EXPECT_EQ(result.demo, expected) << demo;
    }
    // Sequence and sign arrive as numbers and are kept as text, digit for digit. A missing QR link
    // reads as "".
    const auto result = RahmatReceiptResult::fromJson(OrderedJson::parse(
        R"({"receipt_gnk_receiptseq":41,"receipt_gnk_fiscalsign":800012345,"receipt_id":"r"})"));
    EXPECT_EQ(result.receiptSeq, "41");
    EXPECT_EQ(result.fiscalSign, "800012345");
    EXPECT_EQ(result.qrCodeUrl, "");

    // "name" serves as the fallback for the contragent's name, and mailbox_tin wins over
    // tin_or_pinfl when both are there, hence "301" and not "999". A missing terminal id reads as
    // "", whereas a missing trade point name stays unset.
    const auto module = RahmatContragentInfo::fromJson(OrderedJson::parse(
        R"({"module_id":17,"name":"Fallback","mailbox_tin":"301","tin_or_pinfl":"999"})"));
    EXPECT_EQ(module.moduleId, "17");
    EXPECT_EQ(module.moduleGnkTerminalId, "");
    EXPECT_EQ(module.contragentName, "Fallback");
    EXPECT_EQ(module.tinOrPinfl, "301");
    EXPECT_FALSE(module.tradepointName);
}

}  // namespace
}  // namespace kelmor
