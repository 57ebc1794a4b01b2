// The push side of the built program under SIGKILL: the program built for the tests (its cloud
// at the loopback address its environment names) against a fake cloud branch that lives in this
// process and outlives every kill. Terminals write while the cloud is away; once it is back the
// program is killed while the outbox drains and started again, and in the end every answered
// order and payment reached the cloud exactly once under one body per key.
#include "core/models/user.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/http_test_client.h"
#include "tests/support/server_home.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <signal.h>

using namespace kelmor;
using test::FakeAnswer;
using test::HttpTestClient;
using test::runTask;
using test::spinFor;
using test::spinUntil;

namespace {

// Drives the server as a separate process, with a fake cloud in the test process that keeps its
// record across restarts. PushKill9Program owns one run, kill9Send plays a terminal writing over
// HTTP, and kill9Health reads how much is still waiting to be pushed. The long test collects
// writes while the cloud refuses, then kills and restarts the program on the same home while they
// drain. At the end it compares the ids the program had accepted with the writes the cloud
// recorded. One run must have ended before the next starts, since both use the same port and
// database file.
const std::string kKill9Profile =
    R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
    R"("email":"aziza@kelmor.uz","phone":"+998901234567","role":"ADMIN",)"
    R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
    R"("organizationName":"Kelmor Cafe","branchId":"b-1","taxIntegrationEnabled":false})";

// One run of the program built for the tests; killed when it goes out of scope.
class PushKill9Program {
public:
    // The cloud address reaches the program through its environment. Standard output and error are
    // merged, so console() shows both in a failure message. The result of the start is not checked
    // here; a program that did not come up shows in the health or exit code checks that follow.
    PushKill9Program(const test::ServerHome& home, const std::string& cloudUrl) {
        QProcessEnvironment env = home.environment();
        env.insert("KELMOR_TEST_CLOUD_URL", QString::fromStdString(cloudUrl));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(KELMOR_SERVER_UNDER_TEST_BINARY, {});
        process_.waitForStarted(5000);
    }
    ~PushKill9Program() { kill9(); }
    PushKill9Program(const PushKill9Program&) = delete;
    PushKill9Program& operator=(const PushKill9Program&) = delete;

    // SIGKILL cannot be caught, so the program gets no chance to flush or close anything. The wait
    // makes sure the process is gone before a new one opens the same home. Does nothing when the
    // program has already ended, so the destructor may call it again.
    void kill9() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
        process_.waitForFinished(10000);
    }
    // The exit code once it ended by itself, none while it runs after the time.
    std::optional<int> exitCode(int timeoutMs) {
        spinUntil([&] { return process_.state() == QProcess::NotRunning; }, timeoutMs);
        if (process_.state() != QProcess::NotRunning) return std::nullopt;
        // A program ended by a signal has no meaningful exit code, so it answers -1 and cannot be
        // mistaken for a regular end.
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    // Asks for an orderly end and waits up to 20 seconds for it. The outcome is not returned; a
    // program that is still running then is killed by the destructor.
    void terminate() {
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        exitCode(20000);
    }
    // Reading takes the output out of the process buffer, so it is gathered in console_ and each
    // call answers everything printed so far.
    std::string console() { return (console_ += process_.readAll().toStdString()); }

private:
    QProcess process_;
    std::string console_;
};

struct Kill9Answer {
    int status = 0;
    nlohmann::json body;
};

// A terminal of the branch: every request with its device, a fresh key and the server's token.
Kill9Answer kill9Send(quint16 port, const std::string& device, const std::string& method,
                      const std::string& path, const nlohmann::json& body,
                      std::optional<std::int64_t> version = std::nullopt) {
    // Every call makes its own client and its own key, so two calls are two separate writes for
    // the server and not a repeat of one.
    HttpTestClient client(port);
    std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "application/json"},
        {"X-Device-Id", device},
        {"Authorization", "Bearer access-1"},
        {"Idempotency-Key", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()}};
    // Sent only for writes that depend on a known version of the record, here the status change of
    // an order.
    if (version) headers.emplace_back("If-Match", std::to_string(*version));
    const auto answer = client.request(method, path, headers, body.dump());
    // Parsing without exceptions: a body that is not JSON becomes a discarded value, so the caller
    // still gets the status to check.
    return Kill9Answer{answer.status, nlohmann::json::parse(answer.body, nullptr, false)};
}

nlohmann::json kill9Health(quint16 port) {
    HttpTestClient client(port);
    const auto answer =
        client.request("GET", "/api/v1/pos/sync/health", {{"Authorization", "Bearer access-1"}});
    // Gives a discarded value for an answer that is not JSON. Callers have to test is_object()
    // first, because value() throws on anything but an object.
    return nlohmann::json::parse(answer.body, nullptr, false);
}

// Searches the data directory with all its subdirectories and takes the first database file found,
// or answers an empty text. This way the test does not depend on the folder the program chooses.
std::string kill9DatabaseFile(const test::ServerHome& home) {
    QDirIterator it(home.path("data"), {"*.db"}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next().toStdString() : std::string();
}

// The number of kills can be raised from outside for longer runs. atoi answers 0 for a text that
// is no number, so an unset variable, "abc", "0" and "-3" all give 2, while "5" gives 5.
int kill9Count() {
    const char* given = std::getenv("KELMOR_PUSH_KILLS");
    const int n = given ? std::atoi(given) : 0;
    return n > 0 ? n : 2;
}

}  // namespace

TEST(PushKill9, AProgramGivenACloudThatIsNotLoopbackEndsAtOnce) {
    test::FakeCloud cloud;
    // The addresses fail for different reasons: a host outside loopback, another scheme, a name in
    // place of the number, port 0, a port above 65535, and a path behind the port.
    for (const char* url :
         {"http://10.0.0.1:8080", "https://127.0.0.1:8443", "http://localhost:80",
          "http://127.0.0.1:0", "http://127.0.0.1:99999", "http://127.0.0.1:80/api", ""}) {
        SCOPED_TRACE(url);
        test::ServerHome home;
        PushKill9Program program(home, url);
        // The program has to end by itself with code 2. Still running after ten seconds gives no
        // value and a crash gives -1, and both fail here.
        EXPECT_EQ(program.exitCode(10000), 2);
        EXPECT_NE(program.console().find("KELMOR_TEST_CLOUD_URL must be a loopback address"),
                  std::string::npos)
            << program.console();
        EXPECT_EQ(test::healthStatus(home.restPort), 0);
    }
    EXPECT_TRUE(cloud.requests().empty());
}

TEST(PushKill9, EveryAnsweredWriteReachesTheCloudOnceAcrossKillsWhileDraining) {
    // Ten terminals with twenty orders each make 200 orders and 200 payments, enough to keep the
    // drain busy while the kills fall.
    constexpr int kTerminals = 10;
    constexpr int kOrdersEach = 20;
    // On a thread of its own the cloud can answer while this thread is occupied with a client
    // call, for instance during the login, which the program passes on to it.
    test::FakeCloud cloud(test::FakeCloudOptions{.ownThread = true});
    test::FakeCloudBranch branch(cloud);
    // The login hands out "access-1", the same token that kill9Send and kill9Health present later.
    cloud.script(
        "POST", "/api/v1/pos/auth/login",
        {FakeAnswer::json(
            200, R"({"accessToken":"access-1","refreshToken":"refresh-1","expiresIn":86400})")});
    cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, kKill9Profile)});

    test::ServerHome home;
    {
        // Written before the first start, so the program comes up on the port the test knows. The
        // block closes the file, which brings the text to disk before the program reads it.
        QFile ini(home.path("config/kelmor/kelmor/preferences.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QString("[General]\nkelmor.server.port=%1\nkelmor.server.branchId=b-1\n"
                          "kelmor.server.outboxDrainSec=1\n")
                      .arg(home.restPort)
                      .toUtf8());
    }
    const quint16 port = home.restPort;
    // This first run is there to create the database file, into which the cashiers are written
    // once it has stopped.
    auto started = std::make_unique<PushKill9Program>(home, cloud.baseUrl());
    ASSERT_TRUE(spinUntil([&] { return test::healthStatus(port) == 200; }, 30000))
        << started->console();

    // The terminals' cashiers, written while the program is down.
    started->terminate();
    {
        const std::string file = kill9DatabaseFile(home);
        ASSERT_FALSE(file.empty());
        // Opened only while no program is running and closed before the next start, so the test
        // and the program do not hold the file at the same time.
        db::AppDatabase database([file] { return file; }, db::appSchemaHooks());
        runTask(database.run([](db::Db& c) {
            for (int t = 0; t < kTerminals; ++t) {
                // The ids run from emp-0 to emp-9 and match the ones used to open the sessions
                // below: terminal pos-3 opens its session with emp-3.
                db::UsersDao{}.upsert(c, User{.id = "emp-" + std::to_string(t),
                                              .deviceId = "server",
                                              .name = "Cashier " + std::to_string(t),
                                              .isActive = true});
            }
        }));
        runTask(database.close());
    }
    started = std::make_unique<PushKill9Program>(home, cloud.baseUrl());
    ASSERT_TRUE(spinUntil([&] { return test::healthStatus(port) == 200; }, 30000))
        << started->console();
    {
        HttpTestClient client(port);
        const auto login =
            client.request("POST", "/api/v1/pos/auth/login", {{"Content-Type", "application/json"}},
                           R"({"email":"aziza@kelmor.uz","password":"pa55"})");
        // Dividing by 100 accepts any 2xx status, as 200 and 201 both give 2.
        ASSERT_EQ(login.status / 100, 2) << login.body;
    }

    // Switched only after the login, which needs the cloud. From here on the program answers the
    // terminals alone and what it owes the cloud piles up.
    cloud.setMode(test::FakeMode::refusing());
    std::set<std::string> orders;
    std::set<std::string> payments;
    for (int t = 0; t < kTerminals; ++t) {
        const std::string device = "pos-" + std::to_string(t);
        const Kill9Answer opened =
            kill9Send(port, device, "POST", "/api/v1/pos/sessions/open",
                      {{"employeeId", "emp-" + std::to_string(t)}, {"openingCash", 100000}});
        ASSERT_EQ(opened.status, 201) << opened.body.dump();
        for (int o = 0; o < kOrdersEach; ++o) {
            const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            // The amounts agree through the whole chain: 2 times 45000 is 90000, which is also the
            // subtotal, the total and the amount paid.
            const nlohmann::json item{{"id", id + "-l1"},      {"productId", "p-plov"},
                                      {"productName", "Plov"}, {"unitPrice", 45000.0},
                                      {"quantity", 2},         {"totalPrice", 90000.0}};
            const Kill9Answer created = kill9Send(port, device, "POST", "/api/v1/pos/orders",
                                                  {{"id", id},
                                                   {"status", "draft"},
                                                   {"orderType", "dineIn"},
                                                   {"items", nlohmann::json::array({item})},
                                                   {"subtotal", 90000.0},
                                                   {"total", 90000.0}});
            ASSERT_EQ(created.status, 201) << created.body.dump();
            ASSERT_EQ(kill9Send(port, device, "POST", "/api/v1/pos/orders/" + id + "/lock",
                                nlohmann::json::object())
                              .status /
                          100,
                      2);
            // The status change carries the version from the creation answer, or 1 if the answer
            // names none. The lock in between must leave that version valid, or the change would
            // not be answered with 200.
            const Kill9Answer confirmed =
                kill9Send(port, device, "PATCH", "/api/v1/pos/orders/" + id + "/status",
                          {{"status", "confirmed"}}, created.body.value("version", 1));
            ASSERT_EQ(confirmed.status, 200) << confirmed.body.dump();
            // An id is noted only after its write was answered with success, so the sets hold just
            // what the program has promised to deliver.
            orders.insert(id);
            const std::string paymentId =
                QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            // Even orders are paid in cash and odd ones by card, which gives ten of each per
            // terminal.
            const Kill9Answer paid = kill9Send(port, device, "POST", "/api/v1/pos/payments",
                                               {{"id", paymentId},
                                                {"orderId", id},
                                                {"amount", 90000.0},
                                                {"method", o % 2 ? "card" : "cash"}});
            ASSERT_EQ(paid.status / 100, 2) << paid.body.dump();
            payments.insert(paymentId);
        }
    }

    // The cloud comes back; the program dies at random moments of the drain.
    cloud.setMode(test::FakeMode::answering());
    // The fixed seed repeats the same waiting times on each run. Where in the drain a kill lands
    // still depends on the speed of the machine.
    std::mt19937 random(20261217);
    const int kills = kill9Count();
    for (int k = 0; k < kills; ++k) {
        spinFor(std::uniform_int_distribution<int>(300, 2500)(random));
        // The kill has to be explicit. The assignment below starts the new program before it
        // destroys the old one, so without this line two programs would briefly compete for the
        // port and the database.
        started->kill9();
        started = std::make_unique<PushKill9Program>(home, cloud.baseUrl());
        ASSERT_TRUE(spinUntil([&] { return test::healthStatus(port) == 200; }, 30000))
            << started->console();
    }
    ASSERT_TRUE(spinUntil(
        [&] {
            // Both counters must be zero: a write given up as a dead letter also leaves the queue,
            // so an empty queue alone would hide a loss. A missing field reads as -1 and keeps the
            // wait going, as does an answer that is no object while the program is not ready.
            const nlohmann::json health = kill9Health(port);
            return health.is_object() && health.value("pending", -1) == 0 &&
                   health.value("deadLetter", -1) == 0;
        },
        120000))
        << kill9Health(port).dump();

    // Counts the accepted POSTs per collection and id. An id the cloud never saw reads as 0 and a
    // doubled one as 2, so the comparison with 1 catches lost and repeated writes alike. PATCH and
    // other methods are left out, as they change a record that already exists.
    std::map<std::string, int> accepted;
    for (const test::FakeCloudWrite& write : branch.writes()) {
        if (write.method == "POST") ++accepted[write.collection + "|" + write.id];
    }
    for (const std::string& id : orders)
        EXPECT_EQ(accepted["orders|" + id], 1) << id;
    for (const std::string& id : payments)
        EXPECT_EQ(accepted["payments|" + id], 1) << id;
    EXPECT_TRUE(cloud.reusedKeys().empty());

    // A repair key is sent only for what the cloud did not hold: never beside another key's
    // write of the same record.
    std::map<std::string, std::set<std::string>> keysOfRecord;
    // Groups the keys by path and record id. Requests without a key or without a text id in the
    // body, such as reads, say nothing about a record and are skipped.
    for (const test::FakeRequest& request : cloud.requests()) {
        const auto key = request.header("Idempotency-Key");
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (!key || !body.is_object() || !body.contains("id") || !body["id"].is_string()) continue;
        keysOfRecord[request.path + "|" + body["id"].get<std::string>()].insert(*key);
    }
    for (const auto& [record, keys] : keysOfRecord) {
        for (const std::string& key : keys) {
            const bool repair =
                key.starts_with("reconcile-") || key.starts_with("session-open-recovery-");
            // A repair key alone on a record passes, and so do several ordinary keys. Only the
            // mixture or a second repair key fails: {"reconcile-x"} is fine, {"reconcile-x", "k1"}
            // is reported under "reconcile-x".
            EXPECT_FALSE(repair && keys.size() > 1) << record << " sent under " << key;
        }
    }
    started->terminate();
}
