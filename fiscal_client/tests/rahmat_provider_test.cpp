// The Rahmat provider against the fake module: what it sends for a receipt, what it gives back,
// and how each way a commit can fail is told apart, since the outbox stops retrying a
// permanent failure and must never send again a receipt the module may have made.
#include "fiscal_client/rahmat/rahmat_provider.h"

#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "fiscal_client/rahmat/rahmat_receipt_mapper.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_rahmat.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using test::FakeRahmat;
using test::FakeRahmatAnswer;
using test::runTask;

// A receipt with one item, paid in cash. The operation is left at its default, which the mapper
// writes as type 3, the "operation 3" of the error texts below.
FiscalReceipt sale() {
    return FiscalReceipt{.time = "2024-03-01 10:05:09",
                         .receivedCash = 1500000,
                         .receivedCard = 0,
                         .items = {FiscalReceiptItem{.name = "Osh",
                                                     .spic = "1",
                                                     .packageCode = "2",
                                                     .goodPrice = 15000,
                                                     .price = 15000,
                                                     .amount = 1,
                                                     .vatPercent = 12}},
                         .cashierName = "Ali"};
}

RahmatContragentInfo module(std::string terminal) {
    return RahmatContragentInfo{.moduleGnkId = "G1", .moduleGnkTerminalId = std::move(terminal)};
}

struct ProviderRig {
    // Both arguments have defaults. The in-doubt test passes its own, a short receive timeout and
    // a journal file.
    explicit ProviderRig(LoopbackHttpTimeouts timeouts = {}, test::FakeRahmatOptions options = {})
        : fake(options), client(std::make_shared<RahmatClient>(fake.baseUrl(), timeouts)),
          config(std::make_shared<FiscalConfigService>()), provider(client, config) {}
    // The order of these members is the order in which they are built. The client needs the
    // address of a running fake, and the provider needs the client and the config. They are
    // destroyed in reverse, so the fake outlives the provider that talks to it.
    FakeRahmat fake;
    std::shared_ptr<RahmatClient> client;
    std::shared_ptr<FiscalConfigService> config;
    RahmatProvider provider;

    // Runs both steps of a submission in turn: prepare makes it out of the receipt and commit
    // hands it to the module. A failure leaves runTask as an exception, which commitFailure relies
    // on.
    FiscalResult commit(FiscalReceipt receipt) {
        const FiscalSubmission submission = runTask(provider.prepare(std::move(receipt)));
        return runTask(provider.commit(submission));
    }
    // The error a commit raised; fails the test when it raised nothing else.
    RahmatProviderException commitFailure(FiscalReceipt receipt) {
        try {
            commit(std::move(receipt));
        } catch (const RahmatProviderException& e) {
            // Returned by value, because the caught exception itself does not outlive this block.
            // An exception of another type is not caught here and fails the test by escaping from
            // it.
            return e;
        }
        // Reached when the commit went through. ADD_FAILURE is used because FAIL returns without a
        // value and cannot stand in a function that returns one. The exception below merely gives
        // the caller something to hold.
        ADD_FAILURE() << "commit did not raise RahmatProviderException";
        return RahmatProviderException("", FiscalCallOutcome::answered, false);
    }
};

TEST(RahmatReceiptMapper, MapsTheReceiptAsTheModuleTakesIt) {
    const RahmatOperationRequest r = RahmatReceiptMapper::toOperationRequest(sale(), std::nullopt);
    EXPECT_EQ(r.moduleOperationType, 3);
    // The sum comes from the payments, 1500000 cash + 0 card, and not from the item's price of
    // 15000.
    EXPECT_EQ(r.receiptSum, 1500000);
    EXPECT_EQ(r.receiptGnkReceivedCash, 1500000);
    EXPECT_EQ(r.receiptGnkReceivedCard, 0);
    // No terminal was passed in, so none is made up, and a sale carries neither refund info nor an
    // original sale id.
    EXPECT_FALSE(r.terminalId);
    EXPECT_FALSE(r.refundInfo);
    EXPECT_FALSE(r.receiptSaleId);

    FiscalReceipt noItems = sale();
    noItems.items.clear();
    noItems.cashierName.reset();
    const RahmatOperationRequest empty = RahmatReceiptMapper::toOperationRequest(noItems, "T");
    // The mapper sets the list even when it has nothing to put in it, so the request holds an
    // empty list and not an absent one. The ASSERT guards the dereference on the next line.
    ASSERT_TRUE(empty.items);
    EXPECT_TRUE(empty.items->empty());
    EXPECT_EQ(empty.receiptCashierName, "");

    struct ItemCase {
        const char* name;
        FiscalReceiptItem item;
        bool mark;
        bool barcodes;
    };
    // Only the first label counts: with {"", "0104"} no mark is written, although the second label
    // is filled. An empty barcode is treated like a missing one.
    for (const ItemCase& c : std::vector<ItemCase>{
             {"first label empty", FiscalReceiptItem{.barcode = "", .labels = {"", "0104"}}, false,
              false},
             {"no labels, no barcode", FiscalReceiptItem{}, false, false},
             {"label and barcode", FiscalReceiptItem{.barcode = "478", .labels = {"0104"}}, true,
              true}}) {
        SCOPED_TRACE(c.name);
        // The item is const, and reading a missing key of a const JSON object with [] is
        // undefined. Keys that may be missing are therefore asked for with contains(), and [] is
        // kept for the package name, which is there in all three cases.
        const OrderedJson item = RahmatReceiptMapper::toRahmatItem(c.item).toJson();
        EXPECT_EQ(item.contains("product_mark"), c.mark);
        EXPECT_EQ(item.contains("product_label"), c.mark);
        EXPECT_EQ(item.contains("product_barcodes"), c.barcodes);
        EXPECT_EQ(item["product_package_name"], "dona");
    }
}

TEST(RahmatProvider, CommitsASaleAndReportsTheKnownTerminal) {
    ProviderRig s;
    // Without the module's identity no terminal id goes out or comes back.
    const FiscalResult first = s.commit(sale());
    EXPECT_FALSE(first.terminalId);
    EXPECT_EQ(first.receiptSeq, "1");
    EXPECT_FALSE(first.fiscalSign.empty());
    EXPECT_NE(first.qrUrl, "");
    ASSERT_EQ(s.fake.operations().size(), 1u);
    EXPECT_FALSE(s.fake.operations()[0].contains("receipt_gnk_terminalid"));
    EXPECT_FALSE(s.fake.operations()[0].contains("module_gnk_terminalid"));

    // With it, the result names our terminal, not the one in the module's answer.
    s.config->setContragents(module("UZ-OURS"));
    const FiscalResult second = s.commit(sale());
    EXPECT_EQ(second.terminalId, "UZ-OURS");
    EXPECT_EQ(second.receiptSeq, "2");
    EXPECT_EQ(s.fake.operations()[1]["receipt_gnk_terminalid"], "UZ-OURS");
    EXPECT_EQ(s.fake.operations()[1]["module_gnk_terminalid"], "UZ-OURS");
    EXPECT_EQ(s.fake.receiptCount(), 2);

    // Nothing to flush, and no call for it.
    runTask(s.provider.flushToOfd());
    // Two commits make two requests in total. The flush added none, and neither commit asked the
    // module for its identity along the way.
    EXPECT_EQ(s.fake.requests().size(), 2u);
}

// The stored body keeps the terminal it was written with: "UZ-OLD" goes out although the config
// knows "UZ-OURS". Replacing it would put an old receipt under another terminal.
TEST(RahmatProvider, APassthroughReceiptIsSentAsItsStoredBodyReadsBack) {
    ProviderRig s;
    s.config->setContragents(module("UZ-OURS"));
    const OrderedJson stored = OrderedJson::parse(
        R"({"module_operation_type":4,"receipt_gnk_receivedcash":500,"receipt_gnk_time":"t",)"
        R"("receipt_gnk_terminalid":"UZ-OLD","old_key":true,"items":[{"product_name":"x"}]})");
    s.commit(FiscalReceipt::legacyRahmatPassthrough(stored));
    ASSERT_EQ(s.fake.operations().size(), 1u);
    // What goes out equals the stored body after being read and written once, not the stored text
    // itself. That is why old_key is gone and module_gnk_terminalid, which was not stored, is
    // there.
    EXPECT_EQ(s.fake.operations()[0], RahmatOperationRequest::fromJson(stored).toJson());
    EXPECT_EQ(s.fake.operations()[0]["module_gnk_terminalid"], "UZ-OLD");
    EXPECT_FALSE(s.fake.operations()[0].contains("old_key"));
}

TEST(RahmatProvider, AnswerWithoutSignOrNumberIsATransientFailureNeverAResult) {
    // All three answers have status 200 and report no error. The last one does carry a sign but
    // its number is empty, and one of the two alone is not enough for a result.
    for (const char* body :
         {R"({"data":{}})", R"({"success":true})",
          R"({"data":{"receipt_gnk_fiscalsign":"8000","receipt_gnk_receiptseq":""}})"}) {
        SCOPED_TRACE(body);
        ProviderRig s;
        s.fake.scriptOperations({FakeRahmatAnswer::json(200, body)});
        const RahmatProviderException e = s.commitFailure(sale());
        EXPECT_EQ(e.outcome(), FiscalCallOutcome::answered);
        // The module did not refuse the receipt, so nothing shows that another attempt would fail
        // the same way.
        EXPECT_FALSE(s.provider.isPermanentError(e));
        EXPECT_EQ(std::string(e.what()), "operation 3: javobda fiskal belgi yoki chek raqami yo'q");
    }
}

// A failure is permanent when three things hold together: the call was answered, the module itself
// refused, and the text contains a known marker. The cases below take away one of them at a time.
TEST(RahmatProvider, OnlyTheModulesOwnRefusalCanBePermanent) {
    struct Case {
        const char* name;
        FakeRahmatAnswer answer;
        bool permanent;
    };
    // "FM band" is a true refusal without a marker. The HTML page has the marker words but does
    // not come from the module. The JSON page says "not found" under status but has no success,
    // code or message field, so it is not read as a refusal. The 400 answer does count, because
    // its message field is enough to make it the module's own.
    const std::vector<Case> cases{
        {"package code refused",
         FakeRahmatAnswer::json(200, R"({"success":false,"message":"Код упаковки не найден"})"),
         true},
        {"capital letters",
         FakeRahmatAnswer::json(200, R"({"success":false,"message":"КОД УПАКОВКИ"})"), true},
        {"miscalculation",
         FakeRahmatAnswer::json(200, R"({"code":7,"message":"Illegal calculaton"})"), true},
        {"invalid value under an error status",
         FakeRahmatAnswer::json(400, R"({"message":"Invalid MXIK"})"), true},
        {"module busy", FakeRahmatAnswer::json(200, R"({"success":false,"message":"FM band"})"),
         false},
        {"another program's page",
         FakeRahmatAnswer::page(404, "<html><body>Код упаковки не найден</body></html>"), false},
        {"another program's text", FakeRahmatAnswer::text(404, "Not Found"), false},
        {"a JSON page of another program",
         FakeRahmatAnswer::json(404, R"({"path":"/x","status":"not found"})"), false},
        {"redirect", FakeRahmatAnswer::redirect("http://127.0.0.1:1/not found"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row gives each answer a fake with no earlier calls or leftover
        // script.
        ProviderRig s;
        s.fake.scriptOperations({c.answer});
        const RahmatProviderException e = s.commitFailure(sale());
        EXPECT_EQ(e.outcome(), FiscalCallOutcome::answered);
        EXPECT_EQ(s.provider.isPermanentError(e), c.permanent) << e.what();
    }
    // Only a refusal the module answered decides; the words alone do not.
    ProviderRig s;
    // Takes the base exception type, as isPermanentError does, so that errors from outside the
    // provider can be tried too.
    const auto permanent = [&s](const std::exception& e) { return s.provider.isPermanentError(e); };
    // This pair differs in the last flag alone, which says whether the module refused. With the
    // same text and outcome, that flag turns the verdict.
    EXPECT_TRUE(
        permanent(RahmatProviderException("MXIK noto'g'ri", FiscalCallOutcome::answered, true)));
    EXPECT_FALSE(
        permanent(RahmatProviderException("MXIK noto'g'ri", FiscalCallOutcome::answered, false)));
    // The text contains "invalid" and the flag says refused, yet the outcome wins: when nobody
    // knows whether the receipt was made, it cannot be called a final refusal.
    EXPECT_FALSE(permanent(RahmatProviderException(
        "POST /api/v1/operations: no answer within 30000 ms after the request was sent (invalid)",
        FiscalCallOutcome::inDoubt, true)));
    // An error of another type is not permanent whatever its words say, since it carries no word
    // of the module having refused.
    EXPECT_FALSE(permanent(std::runtime_error("invalid receipt")));
    EXPECT_FALSE(permanent(RahmatProviderException("Timeout", FiscalCallOutcome::answered, true)));

    // Case is ignored in Cyrillic as well as in Latin letters, and the marker may stand anywhere
    // in the text. Both spellings, "calculaton" and "Calculation", have to match, so neither may
    // be tidied away.
    for (const char* text : {"Товар не найден", "Маркировка не найдена", "Item NOT FOUND",
                             "NORIN xato", "код упаковки", "Паркинг", "MXIK", "ИКПУ неверный",
                             "Недопустимое значение", "Неверная сумма", "INVALID", "Malformed json",
                             "Illegal calculaton", "illegal Calculation"}) {
        EXPECT_TRUE(RahmatProvider::hasPermanentMarker(text)) << text;
    }
    // An empty text matches nothing, and "Найден" without the "не" before it is no marker.
    for (const char* text : {"", "Connection timed out", "FM band", "xotira to'la", "Найден"}) {
        EXPECT_FALSE(RahmatProvider::hasPermanentMarker(text)) << text;
    }
}

// In both cases the module has read the request, so the client cannot tell whether a receipt was
// made. It has to report inDoubt, which is neither a permanent failure nor a call that may simply
// be repeated.
TEST(RahmatProvider, ACallThatMayHaveReachedTheModuleIsInDoubtAndSentOnce) {
    struct Case {
        const char* name;
        FakeRahmatAnswer answer;
    };
    for (const Case& c : std::vector<Case>{{"read and never answered", FakeRahmatAnswer::hang()},
                                           {"read and closed", FakeRahmatAnswer::close()}}) {
        SCOPED_TRACE(c.name);
        // Declared before the rig, so the directory is removed after the fake that writes its
        // journal there is gone.
        test::TempDir dir;
        // The receive timeout of 300 ms keeps the hanging case short, since the client waits it
        // out in full before giving up.
        ProviderRig s({.receive = 300ms}, {.journalPath = dir.file("journal.jsonl")});
        test::LogCapture log("rahmat_client");
        s.fake.scriptOperations({c.answer});
        const RahmatProviderException e = s.commitFailure(sale());
        EXPECT_EQ(e.outcome(), FiscalCallOutcome::inDoubt);
        EXPECT_FALSE(s.provider.isPermanentError(e));
        std::vector<std::string> duplicates;
        // Other warnings may be logged for the same failure, so only those that speak of a
        // possible duplicate are counted, and there must be exactly one.
        for (const std::string& m : log.messages(LogLevel::Warning)) {
            if (m.find("possible duplicate") != std::string::npos) duplicates.push_back(m);
        }
        EXPECT_EQ(duplicates.size(), 1u);
        // The module got the request exactly once: the client never sends it again by itself.
        test::spinFor(100);
        EXPECT_EQ(s.fake.operations().size(), 1u);
        // The journal on disk is a second witness beside the fake's own list: a single line for
        // the single operation.
        QFile journal(dir.qpath() + "/journal.jsonl");
        ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
        EXPECT_EQ(journal.readAll().count('\n'), 1);
    }
}

TEST(RahmatProvider, AStoppedModuleWasNotDelivered) {
    ProviderRig s;
    s.fake.stop();
    const RahmatProviderException e = s.commitFailure(sale());
    EXPECT_EQ(e.outcome(), FiscalCallOutcome::notDelivered);
    // The free function gets the same outcome out of the exception, so a caller does not have to
    // know the provider's own exception type.
    EXPECT_EQ(fiscalCallOutcomeOf(e), FiscalCallOutcome::notDelivered);
    // Nothing was delivered, so sending the receipt again cannot make a second one, and the
    // failure must not be final.
    EXPECT_FALSE(s.provider.isPermanentError(e));
    EXPECT_EQ(std::string(e.what()), "POST /api/v1/operations: connection refused");
}

TEST(RahmatProvider, ARedirectIsAFailureAndIsNotFollowed) {
    // The redirect points to a second working fake. Were it followed, the operation would succeed
    // there and a receipt would be made by a module nobody had configured.
    FakeRahmat elsewhere;
    ProviderRig s;
    s.fake.scriptOperations(
        {FakeRahmatAnswer::redirect(elsewhere.baseUrl() + "/api/v1/operations")});
    const RahmatProviderException e = s.commitFailure(sale());
    // A redirect is still a reply from the configured address, hence answered and not
    // notDelivered.
    EXPECT_EQ(e.outcome(), FiscalCallOutcome::answered);
    EXPECT_EQ(std::string(e.what()), "POST /api/v1/operations: redirect (HTTP 302) not followed");
    // Leaves time for a followed redirect to show up. Without the wait the empty list below would
    // prove little.
    test::spinFor(100);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(elsewhere.receiptCount(), 0);
}

}  // namespace
}  // namespace kelmor
