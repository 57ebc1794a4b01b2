// The FDS client against the fake drive service on loopback: how each answer becomes a
// response, the factory id's discovery, the POS key's lock and challenge answers as the drive
// checks them, and ids that try to leave their path segment.
#include "fiscal_client/fds/fds_client.h"

#include "core/utils/decoding_error.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_fds.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::FakeFds;
using test::FakeFdsAnswer;
using test::runTask;
namespace fdsCall = test::fds_call;

// Runs the drive client against a fake HTTP service that holds devices, state and scripted answers
// and records what it received. Most tests point a client at the fake's base URL, run its
// coroutines to their end with runTask, and then compare both sides: the response that came back
// and the requests or registrations the fake kept. An answer has to be scripted before the call it
// is meant for, and a log capture has to exist before the lines it should catch. The base URL and
// hex decoding tests need no fake.
const std::string kKey(64, 'a');

// Gives 64 lower-case hex digits for the 32 hash bytes. The tests compare it as text with the
// client's output, so the letter case matters.
std::string sha256HexOf(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

FdsReceiptRequest smallReceipt() {
    FdsReceiptRequest r;
    r.time = "2026-12-16 10:00:00";
    r.receivedCash = 1000;
    r.items.push_back(FdsReceiptItem{.name = "Non", .spic = "10101001001000000", .price = 1000});
    return r;
}

TEST(FdsClient, TheBaseUrlIsTrimmedAndOnlyLoopbackIsTaken) {
    // Blanks at both ends and both closing slashes go, so a path beginning with a slash can be
    // appended directly.
    EXPECT_EQ(FdsClient(" http://127.0.0.1:3449// ").baseUrl(), "http://127.0.0.1:3449");
    // The name localhost is refused although it normally resolves to loopback: the numeric address
    // passes, a host name does not.
    EXPECT_THROW(FdsClient("http://localhost:3449"), std::invalid_argument);
    EXPECT_THROW(FdsClient("http://10.0.0.2:3449"), std::invalid_argument);
}

TEST(FdsClient, TheFactoryIdIsTakenFromTheFirstListedDrive) {
    struct Case {
        const char* name;
        nlohmann::ordered_json devices;
        // No value means that no drive was listed, while an empty string means that a drive was
        // listed without an id.
        std::optional<std::string> expected;
        // 1 when the first call found an id and the client kept it; 2 when there was nothing to
        // keep, so the second call asked the service again.
        int listsAfterTwoCalls;
        const char* info;
        const char* warning;
    };
    // In the last case 7 and "x" are passed over because they are not objects, and the number
    // 12345 comes back as the text "12345". The entry without an id yields an empty string, which
    // is not kept, so the list is asked for twice.
    const std::vector<Case> cases{
        {"one drive", nlohmann::ordered_json::parse(R"([{"FactoryID":"FM1","ReaderName":"r"}])"),
         "FM1", 1, "FactoryID avto-aniqlandi: FM1", nullptr},
        {"entry without id", nlohmann::ordered_json::parse(R"([{}])"), "", 2, nullptr, nullptr},
        {"no drive", nlohmann::ordered_json::array(), std::nullopt, 2, nullptr,
         "FM qurilmasi topilmadi"},
        {"non-object entries skipped",
         nlohmann::ordered_json::parse(R"([7,"x",{"FactoryID":12345}])"), "12345", 1, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFds fake;
        fake.setDevices(c.devices);
        FdsClient client(fake.baseUrl());
        test::LogCapture log("fds_client");
        EXPECT_EQ(runTask(client.ensureFactoryId()), c.expected);
        EXPECT_EQ(runTask(client.ensureFactoryId()), c.expected);
        EXPECT_EQ(fake.count(fdsCall::kList), c.listsAfterTwoCalls);
        if (c.info) {
            // Exactly one line is expected for two calls, because the second is answered from the
            // kept id and discovers nothing.
            EXPECT_EQ(log.messages(LogLevel::Info, "FactoryID"), std::vector<std::string>{c.info});
        }
        if (c.warning) {
            // Only the presence of the warning is checked, since the list is asked for twice here
            // and each time comes back empty.
            EXPECT_FALSE(log.messages(LogLevel::Warning, c.warning).empty());
        }
    }
}

TEST(FdsClient, AMissingServiceGivesNoFactoryIdAndRaisesNothing) {
    FakeFds fake;
    FdsClient client(fake.baseUrl());
    // The client takes the address while the fake still runs; stopping it afterwards leaves a
    // well-formed loopback URL with nothing behind it.
    fake.stop();
    EXPECT_EQ(runTask(client.ensureFactoryId()), std::nullopt);
}

TEST(FdsClient, EachFailureGivesItsMessage) {
    struct Case {
        const char* name;
        // Names the call that gets the scripted answer and, further down, selects the client
        // method to run.
        const char* scripted;
        FakeFdsAnswer answer;
        // No value means a failure that carries no message, as with the state sync answered by
        // 202.
        std::optional<std::string> message;
        const char* warning;  // the client's warning line, when the rule logs one
    };
    // The message is the body's text when there is one, with a JSON string unquoted, so both forms
    // of boom give the same result. Without a body, or with the connection cut, the call's own
    // name stands in, while the logged warning ends after its colon. An unexpected 2xx status or a
    // body of the wrong shape gives a fixed message and no warning.
    const std::vector<Case> cases{
        {"GetTXID 204", fdsCall::kGetTxId, FakeFdsAnswer::text(204, ""), "TXID olinmadi", nullptr},
        {"GetTXID 500 text", fdsCall::kGetTxId, FakeFdsAnswer::text(500, "boom"), "boom",
         "GetTXID xato: boom"},
        {"GetTXID 500 JSON text", fdsCall::kGetTxId, FakeFdsAnswer::json(500, R"("boom")"), "boom",
         "GetTXID xato: boom"},
        {"RegisterTXID cut", fdsCall::kRegister, FakeFdsAnswer::close(), "RegisterTXID",
         "RegisterTXID xato: "},
        {"Info 201", fdsCall::kInfo, FakeFdsAnswer::json(201, "{}"), "Info javobi noto'g'ri",
         nullptr},
        {"Info not an object", fdsCall::kInfo, FakeFdsAnswer::json(200, "[]"),
         "Info javobi noto'g'ri", nullptr},
        {"lock 500 without a body", fdsCall::kLock, FakeFdsAnswer::text(500, ""), "POSLock",
         "POSLock xato: "},
        {"lock 202", fdsCall::kLock, FakeFdsAnswer::text(202, ""), "Lock muvaffaqiyatsiz", nullptr},
        {"list not a list", fdsCall::kList, FakeFdsAnswer::json(200, "{}"), "Qurilma ro'yxati yo'q",
         nullptr},
        {"memory 200 text", fdsCall::kFiscalMemory, FakeFdsAnswer::text(200, "ok"),
         "FiscalMemory javobi noto'g'ri", nullptr},
        {"sync not an object", fdsCall::kSyncReceipts, FakeFdsAnswer::json(200, "[]"),
         "Sync javobi noto'g'ri", nullptr},
        {"state sync 202", fdsCall::kStateSync, FakeFdsAnswer::text(202, ""), std::nullopt,
         nullptr},
        {"challenge empty", fdsCall::kChallenge, FakeFdsAnswer::text(200, ""), "Challenge olinmadi",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFds fake;
        fake.script(c.scripted, {c.answer});
        FdsClient client(fake.baseUrl());
        test::LogCapture log("fds_client");
        const std::string fm = FakeFds::kFactoryId;
        bool success = true;
        std::optional<std::string> message;
        // Generic because the calls return responses with different data types; only the two
        // members they share are copied out.
        const auto take = [&](const auto& r) {
            success = r.success;
            message = r.message;
        };
        // Made a std::string so that the comparisons below go by text; two plain char pointers
        // would be compared by address.
        const std::string which = c.scripted;
        if (which == fdsCall::kGetTxId) take(runTask(client.getTxId(fm, smallReceipt())));
        if (which == fdsCall::kRegister) take(runTask(client.registerTxId(fm, "TX1")));
        if (which == fdsCall::kInfo) take(runTask(client.getInfo(fm)));
        if (which == fdsCall::kLock) take(runTask(client.lockPos(fm, kKey)));
        if (which == fdsCall::kList) take(runTask(client.listDevices()));
        if (which == fdsCall::kFiscalMemory) take(runTask(client.getFiscalMemoryInfo(fm)));
        if (which == fdsCall::kSyncReceipts) take(runTask(client.syncReceipts(fm)));
        if (which == fdsCall::kStateSync) take(runTask(client.syncState(fm)));
        if (which == fdsCall::kChallenge) take(runTask(client.getChallenge(fm)));
        EXPECT_FALSE(success);
        EXPECT_EQ(message, c.message);
        if (c.warning) {
            // Cuts the warning at its first blank, so "GetTXID xato: boom" gives the label
            // "GetTXID". The capture is filtered by that label and must then hold this one line
            // and no other. Every warning in the table needs a blank for the cut to work.
            const std::string label(c.warning, std::string_view(c.warning).find(' '));
            EXPECT_EQ(log.messages(LogLevel::Warning, label), std::vector<std::string>{c.warning});
        }
        // This matters for the two lock cases: a key may be kept only after the drive accepted it,
        // otherwise later registrations would answer challenges with a key the drive does not
        // have.
        EXPECT_FALSE(client.hasSecretKey());
    }
}

TEST(FdsClient, AnswersAreReadIntoTheirRecords) {
    FakeFds fake;
    // The two flags get opposite values, so reading one into the other's field would show.
    fake.setPosLocked(true);
    fake.setPosAuth(false);
    FdsClient client(fake.baseUrl());
    const auto info = runTask(client.getInfo(FakeFds::kFactoryId));
    ASSERT_TRUE(info.success);
    EXPECT_EQ(*info.data, (FdsFiscalModuleInfo{.appletVersion = "0327",
                                               .terminalId = FakeFds::kTerminalId,
                                               .locked = false,
                                               .posLocked = true,
                                               .posAuth = false}));
    fake.setUnsent(40);
    const auto memory = runTask(client.getFiscalMemoryInfo(FakeFds::kFactoryId));
    ASSERT_TRUE(memory.success);
    EXPECT_EQ(memory.data->receiptsCount, 40);
    const auto sync = runTask(client.syncReceipts(FakeFds::kFactoryId));
    ASSERT_TRUE(sync.success);
    // Of the 40 unsent receipts one sync takes a batch of 32, the number the client asks for in
    // the query checked next.
    EXPECT_EQ(sync.data->successfulsCount, 32);
    EXPECT_EQ(fake.requests().back().query, "ItemsCount=32");

    // Booleans count only as JSON true; counts come from any JSON number.
    fake.script(fdsCall::kInfo,
                {FakeFdsAnswer::json(200, R"({"POSLocked":"true","POSAuth":1,"TerminalID":77})")});
    const auto loose = runTask(client.getInfo(FakeFds::kFactoryId));
    EXPECT_FALSE(loose.data->posLocked);
    EXPECT_FALSE(loose.data->posAuth);
    // An id sent as a JSON number is taken as its text, unlike the flags above, which are not
    // converted.
    EXPECT_EQ(loose.data->terminalId, "77");
    fake.script(fdsCall::kSyncReceipts, {FakeFdsAnswer::json(200, R"({"SuccessfulsCount":5.0})")});
    EXPECT_EQ(runTask(client.syncReceipts(FakeFds::kFactoryId)).data->successfulsCount, 5);
}

TEST(FdsClient, AnAnswerFieldOfTheWrongTypeIsRaised) {
    FakeFds fake;
    FdsClient client(fake.baseUrl());
    fake.script(fdsCall::kFiscalMemory,
                {FakeFdsAnswer::json(200, R"({"ReceiptsCount":1,"CashAccomulator":[1,2]})")});
    // A field of the wrong type inside a 200 answer leaves the coroutine as an exception, not as a
    // response with success false. Callers that only look at success do not see it.
    EXPECT_THROW(runTask(client.getFiscalMemoryInfo(FakeFds::kFactoryId)), DecodingError);
    fake.script(fdsCall::kRegister, {FakeFdsAnswer::json(200, R"({"ReceiptSeq":"7"})")});
    // The text "7" is not read as a number: ids may arrive as numbers, but counts and sequence
    // numbers may not arrive as text.
    EXPECT_THROW(runTask(client.registerTxId(FakeFds::kFactoryId, "TX")), DecodingError);
}

TEST(FdsClient, TheLockSendsTheKeyWithItsHashAndEveryRegistrationAnswersItsOwnChallenge) {
    FakeFds fake;
    fake.setMessyChallenges(true);
    FdsClient client(fake.baseUrl());
    const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    ASSERT_TRUE(runTask(client.lockPos(FakeFds::kFactoryId, key)).success);
    EXPECT_TRUE(client.hasSecretKey());
    EXPECT_EQ(fake.boundKey(), key);
    const std::string& query = fake.requests().back().query;
    ASSERT_TRUE(query.starts_with("SecretKey="));
    const std::string value = query.substr(std::string("SecretKey=").size());
    EXPECT_EQ(value.size(), 128u);
    // The second half is the hash of the key's 64 characters as text, not of the 32 bytes they
    // stand for. 64 digits of key and 64 of hash make the 128 checked above.
    EXPECT_EQ(value, key + sha256HexOf(QByteArray::fromStdString(key)));

    // Two rounds with one client show that a challenge answer is not reused: each registration
    // fetches its own.
    for (int i = 0; i < 2; ++i) {
        const auto tx = runTask(client.getTxId(FakeFds::kFactoryId, smallReceipt()));
        ASSERT_TRUE(tx.success) << tx.message.value_or("");
        const auto reg = runTask(client.registerTxId(FakeFds::kFactoryId, *tx.data));
        EXPECT_TRUE(reg.success) << reg.message.value_or("");
    }
    ASSERT_EQ(fake.registrations().size(), 2u);
    for (const auto& reg : fake.registrations()) {
        EXPECT_TRUE(reg.authValid);
        ASSERT_TRUE(reg.auth);
        EXPECT_EQ(reg.auth->size(), 64u);
    }
    // Two rounds of two calls gave two challenges, so obtaining a TXID asks for none.
    EXPECT_EQ(fake.count(fdsCall::kChallenge), 2);
    // The challenges really were messy: blanks, a line break, upper-case digits.
    EXPECT_NE(fake.challenges().front().find('\n'), std::string::npos);
    // Same key but different challenges, so the two answers have to differ.
    EXPECT_NE(fake.registrations()[0].auth, fake.registrations()[1].auth);
    EXPECT_EQ(fake.registeredCount(), 2);
}

TEST(FdsClient, AClientWithoutAKeyRegistersWithoutAskingForAChallenge) {
    FakeFds fake;
    FdsClient client(fake.baseUrl());
    const auto tx = runTask(client.getTxId(FakeFds::kFactoryId, smallReceipt()));
    ASSERT_TRUE(tx.success);
    // The last request is still the one for the TXID here, so this check has to come before the
    // registration.
    EXPECT_EQ(fake.requests().back().header("Content-Type"), "application/json");
    const auto reg = runTask(client.registerTxId(FakeFds::kFactoryId, *tx.data));
    ASSERT_TRUE(reg.success);
    EXPECT_EQ(reg.data->receiptSeq, 1);
    EXPECT_EQ(reg.data->terminalId, FakeFds::kTerminalId);
    EXPECT_EQ(fake.count(fdsCall::kChallenge), 0);
    ASSERT_EQ(fake.registrations().size(), 1u);
    // The header is missing altogether, not sent with an empty value.
    EXPECT_EQ(fake.registrations()[0].auth, std::nullopt);
    EXPECT_EQ(fake.requests().back().query, "TXID=" + *tx.data);
}

TEST(FdsClient, TheChallengeAnswerDecodesHexLooselyAndIgnoresAnOddLastDigit) {
    // Takes unsigned char because a value such as 0xab does not fit a signed char and would be a
    // narrowing error in the braces. QByteArray copies the bytes, so the list may end with the
    // call.
    const auto bytes = [](std::initializer_list<unsigned char> b) {
        return QByteArray(reinterpret_cast<const char*>(std::data(b)),
                          static_cast<qsizetype>(b.size()));
    };
    // Dropping the blanks, the line break and the tab leaves aB01, which pairs up into ab and 01.
    EXPECT_EQ(FdsClient::hexDecode(" aB\n0 1\t"), (std::vector<std::uint8_t>{0xab, 0x01}));
    // The pair ab gives one byte and the lone c is dropped without an error, whereas a character
    // that is not a hex digit throws.
    EXPECT_EQ(FdsClient::hexDecode("abc"), (std::vector<std::uint8_t>{0xab}));
    EXPECT_THROW(FdsClient::hexDecode("zz"), std::invalid_argument);
    // The digest covers the key's bytes followed by the challenge's: "ABc" gives ab, "01 0\n2"
    // gives 01 02, and the hash is taken over ab 01 02.
    EXPECT_EQ(FdsClient::posAuthDigest("ABc", "01 0\n2"), sha256HexOf(bytes({0xab, 0x01, 0x02})));
    // The odd last digit is dropped from the key as well, so these two keys count as the same one.
    EXPECT_EQ(FdsClient::posAuthDigest("abc", "0102"), FdsClient::posAuthDigest("ab", "0102"));
}

TEST(FdsClient, AChallengeThatIsNotHexSendsTheRegistrationWithoutTheHeader) {
    FakeFds fake;
    FdsClient client(fake.baseUrl());
    // Gives the client a key without a lock request, so the challenge is the first thing the fake
    // is asked for.
    client.adoptSecretKey(kKey);
    fake.script(fdsCall::kChallenge, {FakeFdsAnswer::text(200, "not hex!")});
    // The decoding error does not leave this method; it ends as no headers, just like the failed
    // challenge request below.
    EXPECT_EQ(runTask(client.posAuthHeaders(FakeFds::kFactoryId)), std::nullopt);
    fake.script(fdsCall::kChallenge, {FakeFdsAnswer::text(500, "")});
    EXPECT_EQ(runTask(client.posAuthHeaders(FakeFds::kFactoryId)), std::nullopt);
}

TEST(FdsClient, AFactoryIdStaysOneEncodedPathSegment) {
    FakeFds fake;
    const std::string hostile = "../POS/Lock/FM1?x";
    // The explicit array() keeps the outer braces a list, while the innermost pair of name and
    // value becomes an object.
    fake.setDevices(nlohmann::ordered_json::array({{{"FactoryID", hostile}}}));
    FdsClient client(fake.baseUrl());
    const auto id = runTask(client.ensureFactoryId());
    // The id is handed back unchanged; encoding happens only when it is put into a path.
    ASSERT_EQ(id, hostile);
    const auto info = runTask(client.getInfo(*id));
    EXPECT_TRUE(info.success) << info.message.value_or("");
    const auto memory = runTask(client.getFiscalMemoryInfo(*id));
    EXPECT_TRUE(memory.success);
    // Request 0 was the device list, so the Info call is at index 1. Each slash becomes %2F and
    // the question mark %3F. The two dots stay, but share their segment with other text and so do
    // not climb a level.
    EXPECT_EQ(fake.requests()[1].path, "/FiscalDrive/Info/..%2FPOS%2FLock%2FFM1%3Fx");
    for (const auto& r : fake.requests()) {
        EXPECT_FALSE(r.path.starts_with("/POS/")) << r.path;
        // An unencoded question mark would have ended the path and left x as the query.
        EXPECT_EQ(r.query, "");
    }
    // An id no encoding keeps in place is never sent.
    const std::size_t sent = fake.requests().size();
    // An empty id leaves no segment at all, and percent-encoding does not change dots, so a
    // segment of one or two of them would still be resolved away as a relative step.
    for (const char* bad : {"", ".", ".."}) {
        const auto refused = runTask(client.getInfo(bad));
        EXPECT_FALSE(refused.success);
        // Tells the caller that the drive cannot have acted on the call, unlike an outcome in
        // doubt.
        EXPECT_EQ(refused.outcome, FiscalCallOutcome::notDelivered);
    }
    EXPECT_EQ(fake.requests().size(), sent);
}

}  // namespace
}  // namespace kelmor
