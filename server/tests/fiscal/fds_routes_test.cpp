// The FDS drive's routes in the real route table over real sockets, against the fake drive and
// the in-memory secure storage: the drive's state, binding it to this POS, every refusal, a
// final key write that fails, and that the key itself never leaves the secure storage.
#include "server/rest/routes/fiscal_routes.h"

#include "fiscal_client/fds/fds_client.h"
#include "fiscal_client/fds/fds_secret_store.h"
#include "platform/in_memory_secure_storage.h"
#include "server/tests/every_log_line.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/fake_fds.h"
#include "tests/support/http_test_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QRegularExpression>

#include <map>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using FdsJson = nlohmann::ordered_json;
using test::FakeFds;
using test::FakeFdsAnswer;
using test::HttpTestClient;
using test::RawResponse;
using test::runTask;
namespace fdsCall = test::fds_call;

// The in-memory storage, with the final write of a binding (the one that stores the key and
// the factory id together) made to fail on demand.
class FinalWriteFailingStorage final : public SecureStorage {
public:
    // Calls that are not made to fail end up here, and the tests read the stored items straight
    // from it.
    InMemorySecureStorage inner;
    // Looked at on each writeAll, so a test may set it after the routes are built. Single writes
    // still succeed, which lets a test separate what is stored before the final write from what
    // that write adds.
    bool failWriteAll = false;

    QCoro::Task<std::optional<std::string>> read(std::string key) override {
        auto reading = inner.read(std::move(key));
        std::optional<std::string> value = co_await std::move(reading);
        co_return value;
    }
    QCoro::Task<void> write(std::string key, std::string value) override {
        auto writing = inner.write(std::move(key), std::move(value));
        co_await std::move(writing);
    }
    QCoro::Task<void> writeAll(std::vector<std::pair<std::string, std::string>> items) override {
        // The throw comes before the inner storage is touched, so not one of the items is kept.
        // This is a coroutine, so the error reaches the caller when it awaits the returned task.
        if (failWriteAll) throw SecureStorageError("secure storage: disk full");
        auto writing = inner.writeAll(std::move(items));
        co_await std::move(writing);
    }
    QCoro::Task<void> remove(std::string key) override {
        auto removing = inner.remove(std::move(key));
        co_await std::move(removing);
    }
};

// One server with a drive, storage and client of its own. The members below are initialised before
// the constructor body runs, so the body can already hand out the client and the secret store.
struct FdsRoutes {
    explicit FdsRoutes(bool withFds = true) {
        fixture.make();
        FiscalRouteSources sources{
            .taxIntegrationEnabled = []() -> QCoro::Task<bool> { co_return true; }};
        // Left out, both pointers keep their defaults and the router has no FDS services to work
        // with, which is the set-up of the 503 test.
        if (withFds) {
            sources.fdsClient = client;
            sources.fdsSecrets = secrets;
        }
        // The routes go in before the start, and the port is known only once the fixture has
        // started.
        fixture.server->addRoutes("/", buildFiscalRouter(std::move(sources)));
        port = fixture.start();
    }
    RawResponse send(const std::string& method, const std::string& path) {
        HttpTestClient http(port);
        RawResponse r = http.request(method, path, {}, "");
        answers.push_back(r.raw);
        return r;
    }
    RawResponse lock() { return send("POST", "/local/fiscal/fds/lock"); }
    RawResponse status() { return send("GET", "/local/fiscal/fds/status"); }
    // Looks past the failing wrapper at what was really stored, so it also holds after a write
    // that threw.
    const std::map<std::string, std::string>& stored() const { return storage->inner.items(); }

    // The order of these members matters: the client's initialiser calls drive.baseUrl() and the
    // secret store takes the storage, so each must come after what it uses. Destruction runs the
    // other way, the server fixture going before the client and the drive.
    FakeFds drive;
    std::shared_ptr<FinalWriteFailingStorage> storage =
        std::make_shared<FinalWriteFailingStorage>();
    std::shared_ptr<FdsClient> client = std::make_shared<FdsClient>(drive.baseUrl());
    std::shared_ptr<FdsSecretStore> secrets = std::make_shared<FdsSecretStore>(storage);
    test::RestServerFixture fixture;
    quint16 port = 0;
    std::vector<std::string> answers;  // every answer, whole
};

// One sale registered by this client; true when the drive took its "X-POS-Auth".
bool registersAuthenticated(FdsClient& client, FakeFds& drive) {
    // The verdict comes from the drive's own record of the last registration, not from what the
    // client reports. Without a transaction id there is nothing to register and the answer is
    // false.
    const auto txid = runTask(client.getTxId(FakeFds::kFactoryId, FdsReceiptRequest{}));
    if (!txid.success) return false;
    runTask(client.registerTxId(FakeFds::kFactoryId, *txid.data));
    return !drive.registrations().empty() && drive.registrations().back().authValid;
}

// The braced list sends the status request first and the lock second. The last check shows that
// neither of them got as far as the drive.
TEST(FdsRoutes, WithoutTheFdsServicesBothRoutesAnswer503) {
    FdsRoutes r(false);
    for (const RawResponse& answer : {r.status(), r.lock()}) {
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.body, R"({"error":"FDS provideri sozlanmagan"})");
    }
    EXPECT_TRUE(r.drive.requests().empty());
}

TEST(FdsRoutes, BindingTheDriveStoresTheKeyAndShowsOnlyItsFingerprint) {
    FdsRoutes r;
    const RawResponse before = r.status();
    ASSERT_EQ(before.status, 200);
    // The body is compared as text, so the order of the fields counts, and so does a null sent in
    // place of a missing field.
    EXPECT_EQ(before.body,
              R"({"available":true,"factoryId":"FM1","terminalId":"UZ170703100123",)"
              R"("appletVersion":"0327","locked":false,"posLocked":false,"posAuth":false,)"
              R"("hasSecretKey":false,"secretKeyFingerprint":null,"receiptsPendingToOfd":0,)"
              R"("firstUnacknowledgedReceiptTime":"","message":null})");

    const RawResponse locked = r.lock();
    ASSERT_EQ(locked.status, 200) << locked.body;
    // The key is taken from the drive because the answer carries nothing but its fingerprint.
    ASSERT_TRUE(r.drive.boundKey());
    const std::string key = *r.drive.boundKey();
    EXPECT_EQ(locked.body, R"({"alreadyLocked":false,"factoryId":"FM1","secretKeyFingerprint":")" +
                               FdsSecretStore::fingerprintOf(key) + R"("})");
    // The whole map is compared, so a leftover "fds_secret_key_pending" entry would fail here as
    // well.
    EXPECT_EQ(r.stored(), (std::map<std::string, std::string>{{"fds_factory_id", "FM1"},
                                                              {"fds_secret_key", key}}));

    const RawResponse again = r.lock();
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(FdsJson::parse(again.body)["alreadyLocked"], true);
    EXPECT_EQ(FdsJson::parse(again.body)["secretKeyFingerprint"],
              FdsSecretStore::fingerprintOf(key));
    // Both counts stay at 1 after two requests: the second was answered from the existing binding
    // and sent the drive no further lock.
    EXPECT_EQ(r.drive.lockCount(), 1);
    EXPECT_EQ(r.drive.count(fdsCall::kLock), 1);

    const FdsJson after = FdsJson::parse(r.status().body);
    EXPECT_EQ(after["hasSecretKey"], true);
    EXPECT_EQ(after["posLocked"], true);
    EXPECT_EQ(after["secretKeyFingerprint"], FdsSecretStore::fingerprintOf(key));
    // The stored key alone would not prove this: the client already in use must have taken the key
    // over for the drive to accept its registration.
    EXPECT_TRUE(registersAuthenticated(*r.client, r.drive));
    for (const std::string& answer : r.answers)
        EXPECT_EQ(answer.find(key), std::string::npos);
}

TEST(FdsRoutes, EveryRefusalOfTheBindingStoresNothing) {
    struct Case {
        const char* name;
        // Runs on a fresh drive after the routes are up and before the lock request.
        std::function<void(FakeFds&)> arrange;
        int status;
        std::string body;
    };
    // Bodies are compared whole. Text sent by the drive becomes the message, as with "FM band" and
    // "Karta bloklangan"; without usable text the message is the name of the call, "GetInfo" or
    // "POSLock". An empty device list and a stopped service give the same answer.
    const std::vector<Case> cases{
        {"bound to another POS",
         [](FakeFds& d) {
             // Locked but not accepting this POS: the pair marks a drive held by another one, the
             // single case here answered with 409 instead of 502.
             d.setPosLocked(true);
             d.setPosAuth(false);
         },
         409,
         R"({"error":"pos_locked_by_another","message":"Fiskal modul boshqa POS ga bog'langan. )"
         R"(Uni OFD kabinetidan unlock qilib, keyin qayta urinib ko'ring."})"},
        {"no drive", [](FakeFds& d) { d.setDevices(FdsJson::array()); }, 502,
         R"({"error":"Fiskal modul topilmadi","message":"FDS ishga tushganini va FM ulanganini )"
         R"(tekshiring"})"},
        {"no service", [](FakeFds& d) { d.stop(); }, 502,
         R"({"error":"Fiskal modul topilmadi","message":"FDS ishga tushganini va FM ulanganini )"
         R"(tekshiring"})"},
        {"state unreadable",
         [](FakeFds& d) { d.script(fdsCall::kInfo, {FakeFdsAnswer::text(500, "FM band")}); }, 502,
         R"({"error":"FM holati o'qilmadi","message":"FM band"})"},
        {"state of the wrong shape",
         [](FakeFds& d) {
             // The call itself succeeds with 200; it is the array in place of a text that makes
             // the state unreadable.
             d.script(fdsCall::kInfo, {FakeFdsAnswer::json(200, R"({"TerminalID":[]})")});
         },
         502, R"({"error":"FM holati o'qilmadi","message":"GetInfo"})"},
        {"binding refused",
         [](FakeFds& d) {
             d.script(fdsCall::kLock, {FakeFdsAnswer::text(400, "Karta bloklangan")});
         },
         502, R"({"error":"lock_failed","message":"Karta bloklangan"})"},
        {"binding 500 without a body",
         [](FakeFds& d) { d.script(fdsCall::kLock, {FakeFdsAnswer::text(500, "")}); }, 502,
         R"({"error":"lock_failed","message":"POSLock"})"},
        {"binding cut off", [](FakeFds& d) { d.script(fdsCall::kLock, {FakeFdsAnswer::close()}); },
         502, R"({"error":"lock_failed","message":"POSLock"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so a used script, a stopped drive or a stored key cannot carry
        // over into the next.
        FdsRoutes r;
        c.arrange(r.drive);
        const RawResponse answer = r.lock();
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        // Empty means no pending key either. That matters most in the last three cases, where the
        // lock was really sent and then failed.
        EXPECT_TRUE(r.stored().empty());
        EXPECT_FALSE(r.client->hasSecretKey());
    }
}

TEST(FdsRoutes, AStatusWithoutADriveSaysSo) {
    FdsRoutes r;
    r.drive.setDevices(FdsJson::array());
    const RawResponse answer = r.status();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
              R"({"available":false,"message":"FDS javob bermadi yoki fiskal modul ulanmagan"})");
    // An unreadable fiscal memory leaves its values unknown; the page still answers.
    FdsRoutes other;
    // The answer arrives with 200, but the text "x" stands where the reader expects something
    // else, so the failure lies in the content and not in the connection.
    other.drive.script(fdsCall::kFiscalMemory,
                       {FakeFdsAnswer::json(200, R"({"CashAccomulator":"x"})")});
    const FdsJson partial = FdsJson::parse(other.status().body);
    EXPECT_EQ(partial["available"], true);
    // Null tells an unknown count from a true 0. The const operator[] of nlohmann needs the key to
    // exist, so the field must be sent and not left out.
    EXPECT_EQ(partial["receiptsPendingToOfd"], nullptr);
}

TEST(FdsRoutes, AFailedFinalWriteKeepsTheKeyPendingForTheNextClient) {
    FdsRoutes r;
    // The drive accepts the lock as usual and only the closing write fails, so by the time of the
    // 502 the drive is already bound.
    r.storage->failWriteAll = true;
    const RawResponse answer = r.lock();
    EXPECT_EQ(answer.status, 502);
    const FdsJson body = FdsJson::parse(answer.body);
    EXPECT_EQ(body["error"], "key_store_failed");
    ASSERT_TRUE(r.drive.boundKey());
    const std::string key = *r.drive.boundKey();
    // The pending entry did not come through writeAll, which stores nothing when it throws. It is
    // now the one stored copy of the key the drive holds, and losing it would leave the drive
    // bound to a key nobody has.
    EXPECT_EQ(r.stored(), (std::map<std::string, std::string>{{"fds_secret_key_pending", key}}));
    EXPECT_EQ(answer.raw.find(key), std::string::npos);
    // This run still authenticates, and so does a client built afresh from the store.
    EXPECT_TRUE(registersAuthenticated(*r.client, r.drive));
    // Starts without a key and shares only the store with the first client, as after a restart.
    // The final entry is absent, so the key read back has to be the pending one.
    FdsClient rebuilt(r.drive.baseUrl());
    const auto held = runTask(r.secrets->readKeyForClient());
    ASSERT_TRUE(held);
    rebuilt.adoptSecretKey(*held);
    EXPECT_TRUE(registersAuthenticated(rebuilt, r.drive));
}

TEST(FdsRoutes, TheKeyReachesNoLogLineAndNoAnswer) {
    // Created before the routes so that lines logged while they are being built are caught too.
    test::EveryLogLine lines;
    FdsRoutes r;
    ASSERT_EQ(r.lock().status, 200);
    const std::string key = *r.drive.boundKey();
    registersAuthenticated(*r.client, r.drive);
    // Bindings that fail, through new keys, after a drive that forgot this POS.
    FdsRoutes failing;
    // One scripted answer for each of the two lock requests below: the first gets an empty 500,
    // the second a closed connection.
    failing.drive.script(fdsCall::kLock, {FakeFdsAnswer::text(500, ""), FakeFdsAnswer::close()});
    EXPECT_EQ(failing.lock().status, 502);
    EXPECT_EQ(failing.lock().status, 502);
    ASSERT_EQ(failing.drive.count(fdsCall::kLock), 2);
    std::vector<std::string> keys{key};
    for (const auto& request : failing.drive.requests()) {
        // Skips the ten characters in front of the value and takes the 64 of the key. A shorter
        // value would be caught by the size check below.
        if (request.path.starts_with("/POS/Lock/")) keys.push_back(request.query.substr(10, 64));
    }
    // One key from the successful binding and two from the failed ones. Without this count, a
    // changed path would leave the failed keys unsearched and the test would still pass.
    ASSERT_EQ(keys.size(), 3u);
    for (const std::string& k : keys) {
        ASSERT_EQ(k.size(), 64u);
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(lines.linesWith(k).empty()) << lines.linesWith(k).front();
        for (const std::string& answer : r.answers)
            EXPECT_EQ(answer.find(k), std::string::npos);
        for (const std::string& answer : failing.answers)
            EXPECT_EQ(answer.find(k), std::string::npos);
    }
    EXPECT_TRUE(lines.linesWith("SecretKey").empty());
    // The failed locks do leave a line. Finding it proves that the capture works and that the
    // empty results above mean something.
    EXPECT_FALSE(lines.linesWith("POSLock xato").empty());
}

}  // namespace
}  // namespace kelmor
