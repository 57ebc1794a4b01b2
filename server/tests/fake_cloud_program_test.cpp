// The fake cloud as the program end-to-end scenarios start: steered from outside through its
// standard input, it signs the test account in, serves the branch, changes its mode, speaks on
// the cloud WebSocket, and journals every accepted push so that the journal survives a kill. The
// real program built for the tests, pointed at it, pushes the orders its terminals make.
#include "server/tests/ws_test_client.h"
#include "tests/support/event_loop.h"
#include "tests/support/http_test_client.h"
#include "tests/support/server_home.h"
#include "tests/support/temp_dir.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <regex>
#include <signal.h>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;
using test::HttpTestClient;
using test::spinUntil;

// One run of kelmor_fake_cloud, with its standard input as the steering wheel; killed when it
// goes out of scope.
class FakeCloudProcess {
public:
    // Returning from here means the program was launched, not that it listens; port() waits for
    // that. The check is an EXPECT because a fatal gtest assertion cannot be used in a
    // constructor.
    explicit FakeCloudProcess(const QStringList& arguments) {
        process_.start(KELMOR_FAKE_CLOUD_BINARY, arguments);
        EXPECT_TRUE(process_.waitForStarted(5000));
    }
    // Runs on an early return from a failed ASSERT too, so no child process outlives its test.
    ~FakeCloudProcess() { kill9(); }
    FakeCloudProcess(const FakeCloudProcess&) = delete;
    FakeCloudProcess& operator=(const FakeCloudProcess&) = delete;

    // The HTTP port it reports once it listens; 0 when it never does.
    quint16 port() {
        // The number follows the last colon of the line. Reading up to this line discards the ones
        // before it, the socket line included.
        const std::string line = lineMatching("kelmor_fake_cloud listening on 127.0.0.1:");
        return line.empty() ? 0 : static_cast<quint16>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
    // The WebSocket URL it reports (printed before the port).
    std::string socketUrl() {
        // Has to be called before port(), which throws this line away; called afterwards it would
        // wait out the timeout and return an empty string.
        const std::string line = lineMatching("kelmor_fake_cloud socket on ");
        return line.empty() ? std::string() : line.substr(line.rfind(' ') + 1);
    }

    // The answer to one command line; null when none comes.
    Json command(const std::string& line) {
        // The newline ends the command, so the text itself must stay on one line. Answers carry no
        // mark of the command they belong to, which is why one is read before the next command is
        // sent.
        process_.write(QByteArray::fromStdString(line + "\n"));
        const std::string answer = lineMatching("{");
        // A malformed answer becomes a discarded JSON value instead of an exception, which keeps
        // it apart from the null of a missing answer.
        return answer.empty() ? Json() : Json::parse(answer, nullptr, false);
    }
    Json state() { return command("state"); }

    // The program sees the end of its standard input, while its output can still be read.
    void closeInput() { process_.closeWriteChannel(); }
    void kill9() {
        // Makes a second call harmless, as when a test kills the program and the destructor
        // follows. It also matters because a finished QProcess reports process id 0, and kill with
        // 0 would signal the test's own process group.
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
        // Waits until the process is really gone, so a journal read next can no longer change.
        process_.waitForFinished(5000);
    }
    // Gives nothing while the program still runs after the timeout, -1 when it crashed or was
    // killed by a signal, and otherwise its own exit code.
    std::optional<int> exitCode(int timeoutMs) {
        spinUntil([&] { return process_.state() == QProcess::NotRunning; }, timeoutMs);
        if (process_.state() != QProcess::NotRunning) return std::nullopt;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    // Reading empties the buffer, so a second call returns only what was written since. The tests
    // use it in failure messages, which gtest evaluates only when the check fails.
    std::string errors() { return process_.readAllStandardError().toStdString(); }

private:
    // The next unread output line that starts with `prefix`; the lines before it are dropped.
    std::string lineMatching(const std::string& prefix) {
        std::string found;
        spinUntil(
            [&] {
                // Output arrives in arbitrary pieces. If one read ends in the middle of an answer,
                // the loop below finds no newline, the piece stays in pending_, and the next turn
                // appends the rest to it.
                pending_ += process_.readAllStandardOutput().toStdString();
                for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                    std::string line = pending_.substr(0, end);
                    pending_.erase(0, end + 1);
                    if (line.starts_with(prefix)) {
                        found = std::move(line);
                        // Stops at the first match and leaves later lines in pending_ for the next
                        // call.
                        return true;
                    }
                }
                return false;
            },
            10000);
        // Empty when no such line came within ten seconds; the callers turn that into 0, an empty
        // string or null.
        return found;
    }

    QProcess process_;
    std::string pending_;
};

// Reads the journal as one JSON value per line. A file that does not exist yet gives an empty
// list, so a test can poll for it while the program is still starting to write.
std::vector<Json> fakeCloudJournal(const QString& path) {
    QFile file(path);
    std::vector<Json> lines;
    if (!file.open(QIODevice::ReadOnly)) return lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // The newline at the end of the file leaves an empty last piece after the split, which
        // must not count as an entry. A line that does not parse does count, as a discarded value.
        if (!line.isEmpty()) lines.push_back(Json::parse(line.toStdString(), nullptr, false));
    }
    return lines;
}

// Sends one request on a connection of its own and returns the raw answer. It works against
// whatever listens on the local port, so the last test uses it for the real server too.
test::RawResponse fakeCloudSend(quint16 port, const std::string& method, const std::string& path,
                                const std::string& body = {}, const std::string& key = {}) {
    HttpTestClient client(port);
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    // Without a key the header is left out altogether, which the fake cloud reports as a null
    // idempotencyKey.
    if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
    return client.request(method, path, headers, body);
}

TEST(FakeCloudProgram, SignsInChangesModeAndJournalsEveryAcceptedPush) {
    test::TempDir dir;
    const QString journal = dir.qpath() + "/pushes.jsonl";
    // Port 0 asks the system for a free port, so runs side by side do not collide; the number
    // chosen is read back from the output.
    FakeCloudProcess fake({"--port", "0", "--journal", journal});
    const quint16 port = fake.port();
    ASSERT_NE(port, 0) << fake.errors();

    const auto login = fakeCloudSend(port, "POST", "/api/v1/pos/auth/login",
                                     R"({"email":"aziza@kelmor.uz","password":"pa55"})");
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(Json::parse(login.body)["accessToken"], "access-1");
    const auto profile = fakeCloudSend(port, "GET", "/api/v1/pos/me");
    ASSERT_EQ(profile.status, 200);
    EXPECT_EQ(Json::parse(profile.body)["branchId"], "b-1");

    // A mode stays in force until the next mode command, so the request after it meets the new
    // behaviour.
    EXPECT_EQ(fake.command("mode unavailable"), Json({{"ok", true}}));
    EXPECT_EQ(fakeCloudSend(port, "GET", "/api/v1/pos/me").status, 503);
    // A distant cloud: every answer comes the latency asked for after its request.
    EXPECT_EQ(fake.command("mode answer 300"), Json({{"ok", true}}));
    QElapsedTimer late;
    // The clock starts before the request is sent, so the time measured cannot be shorter than the
    // latency.
    late.start();
    EXPECT_EQ(fakeCloudSend(port, "GET", "/api/v1/pos/me").status, 200);
    EXPECT_GE(late.elapsed(), 300);
    EXPECT_EQ(fake.command("mode answer"), Json({{"ok", true}}));
    EXPECT_EQ(fakeCloudSend(port, "GET", "/api/v1/pos/me").status, 200);
    // A refusal for a while: no connection at all, then answers by itself.
    EXPECT_EQ(fake.command("mode refuse 400"), Json({{"ok", true}}));
    EXPECT_FALSE(HttpTestClient(port).connected());
    // Each try builds a new client, since one that was refused would not connect later by itself.
    // The fake must come back without a further command.
    EXPECT_TRUE(spinUntil([&] { return HttpTestClient(port).connected(); }, 5000));
    EXPECT_EQ(fakeCloudSend(port, "GET", "/api/v1/pos/me").status, 200);

    // Two pushes, one sent again under its key and one key reused with another body.
    const std::string session = R"({"id":"s-1","deviceId":"pos-1"})";
    const std::string order = R"({"id":"o-1","cashierSessionId":"s-1","total":90000})";
    EXPECT_EQ(fakeCloudSend(port, "POST", "/api/v1/pos/sessions/open", session, "k-s").status, 201);
    EXPECT_EQ(fakeCloudSend(port, "POST", "/api/v1/pos/orders", order, "k-o").status, 201);
    // The same key with the same body is answered 201 again but is not recorded as a second push.
    EXPECT_EQ(fakeCloudSend(port, "POST", "/api/v1/pos/orders", order, "k-o").status, 201);
    // The answer is not checked here; what counts is that the key turns up in reusedKeys and o-2
    // does not turn up among the pushes.
    fakeCloudSend(port, "POST", "/api/v1/pos/orders", R"({"id":"o-2"})", "k-o");

    const Json state = fake.state();
    ASSERT_EQ(state["ok"], true) << state.dump();
    ASSERT_EQ(state["pushes"].size(), 2u) << state.dump();
    EXPECT_EQ(state["pushes"][0]["collection"], "sessions");
    EXPECT_EQ(state["pushes"][1]["id"], "o-1");
    EXPECT_EQ(state["pushes"][1]["idempotencyKey"], "k-o");
    EXPECT_EQ(state["pushes"][1]["body"], Json::parse(order));
    EXPECT_EQ(state["reusedKeys"], Json::array({"k-o"}));
    // Every request that reached it, 503 included, with what it carried.
    const Json& requests = state["requests"];
    // Ten requests: the sign-in, five profile reads, the session and three orders. That puts the
    // first order at index 7. The connections tried during the refusal carried no request and do
    // not count.
    ASSERT_EQ(requests.size(), 10u) << requests.dump();
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["body"]["email"], "aziza@kelmor.uz");
    EXPECT_EQ(requests[1]["body"], nullptr);
    EXPECT_EQ(requests[1]["idempotencyKey"], nullptr);
    EXPECT_EQ(requests[7]["path"], "/api/v1/pos/orders");
    EXPECT_EQ(requests[7]["idempotencyKey"], "k-o");

    // The journal holds the accepted pushes, once each, after the program was killed.
    fake.kill9();
    const std::vector<Json> lines = fakeCloudJournal(journal);
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The journal numbers its entries from 1, and they follow the order of the pushes in the
        // state taken before the kill.
        EXPECT_EQ(lines[i]["n"], i + 1);
        EXPECT_EQ(lines[i]["lsn"], state["pushes"][i]["lsn"]);
        EXPECT_EQ(lines[i]["body"], state["pushes"][i]["body"]);
    }
}

TEST(FakeCloudProgram, SpeaksOnTheSocketQueuesAggregatorOrdersAndChangesTheMenu) {
    FakeCloudProcess fake({"--port", "0"});
    // Asked for before the port, because the program prints it first and port() would drop it.
    const std::string url = fake.socketUrl();
    const quint16 port = fake.port();
    ASSERT_NE(port, 0) << fake.errors();

    // No server is connected to the socket yet, so there is nobody to push to and the command is
    // refused.
    EXPECT_EQ(fake.command(R"(push {"type":"order.updated"})")["ok"], false);
    test::WsTestClient server;
    ASSERT_TRUE(server.open(QUrl(QString::fromStdString(url + "?token=access-1"))));
    // The client can see the connection open before the program has registered it; a push sent in
    // between could be refused.
    ASSERT_TRUE(spinUntil([&] { return fake.state()["socketConnected"] == true; }));
    const Json event = {{"type", "order.updated"}, {"payload", {{"id", "o-7"}}}, {"lsn", 7}};
    EXPECT_EQ(fake.command("push " + event.dump()), Json({{"ok", true}}));
    ASSERT_TRUE(server.waitFor(1));
    // Equality of ordered_json also compares the order of the keys, so the frame must carry the
    // event just as it was given.
    EXPECT_EQ(server.frames()[0], event);

    // The two literals join into a single line, as a command must be.
    const Json queued = fake.command(
        R"(aggregator {"order":{"id":"agg-1","total":50000},"source":"uzum","externalId":"U-1",)"
        R"("revision":1})");
    ASSERT_EQ(queued["ok"], true) << queued.dump();
    const auto pending = fakeCloudSend(port, "GET", "/api/v1/pos/aggregator/orders/pending");
    ASSERT_EQ(pending.status, 200);
    EXPECT_EQ(Json::parse(pending.body)[0]["orderId"], "agg-1");
    const auto held = fakeCloudSend(port, "GET", "/api/v1/pos/orders/agg-1");
    // The order fetched by its id carries the same lsn as the answer to the command, so both speak
    // of one stored record.
    EXPECT_EQ(Json::parse(held.body)["lsn"], queued["lsn"]);

    // The id picks an existing product, and the fields given replace its own.
    EXPECT_EQ(fake.command(R"(product {"id":"p-0","stock":80,"name":"Plov"})")["ok"], true);
    const auto products = fakeCloudSend(port, "GET", "/api/v1/pos/menu/products?page=0&size=100");
    ASSERT_EQ(products.status, 200);
    const Json first = Json::parse(products.body)["content"][0];
    EXPECT_EQ(first["id"], "p-0");
    EXPECT_EQ(first["stock"], 80);
    EXPECT_EQ(first["name"], "Plov");
    EXPECT_EQ(first["categoryId"], "cat-0");  // the other fields stay
}

TEST(FakeCloudProgram, GrantsAStaffMemberRightsAndTakesOnANewOne) {
    FakeCloudProcess fake({"--port", "0"});
    const quint16 port = fake.port();
    ASSERT_NE(port, 0) << fake.errors();

    const Json granted =
        fake.command(R"(employee {"id":"emp-2","permissions":["finance.debts.create"]})");
    ASSERT_EQ(granted["ok"], true) << granted.dump();
    // The command sent no name, so this one comes from the existing record: the answer holds the
    // whole employee, not just the change.
    EXPECT_EQ(granted["employee"]["firstName"], "Dilnoza");
    // An id not on the staff yet adds a member instead of changing one.
    const Json hired = fake.command(
        R"(employee {"id":"emp-9","firstName":"Bobur","position":"MANAGER","permissions":[]})");
    ASSERT_EQ(hired["ok"], true) << hired.dump();

    const auto staff = fakeCloudSend(port, "GET", "/api/v1/pos/employees");
    ASSERT_EQ(staff.status, 200);
    const Json list = Json::parse(staff.body);
    // The two who were there and the new one, who comes last.
    ASSERT_EQ(list.size(), 3u) << staff.body;
    EXPECT_FALSE(list[0].contains("permissions"));  // the others stay as they were
    EXPECT_EQ(list[1]["id"], "emp-2");
    EXPECT_EQ(list[1]["lastName"], "Rahimova");
    EXPECT_EQ(list[1]["permissions"], Json::array({"finance.debts.create"}));
    EXPECT_EQ(list[2], hired["employee"]);
    // A change of the staff leaves the menu alone.
    const auto products = fakeCloudSend(port, "GET", "/api/v1/pos/menu/products?page=0&size=100");
    EXPECT_EQ(Json::parse(products.body)["content"][0]["id"], "p-0");
}

TEST(FakeCloudProgram, RefusesCommandsItCannotFollowAndEndsWithItsInput) {
    FakeCloudProcess fake({"--port", "0"});
    ASSERT_NE(fake.port(), 0) << fake.errors();
    // Covers unknown modes and commands, numbers out of range or not numeric, broken JSON, a
    // missing revision or id, an id of the wrong type, a missing argument and one too many.
    for (const char* line :
         {"mode sideways", "mode refuse 0", "mode refuse soon", "mode answer -5",
          "mode answer later", "push {not json",
          R"(aggregator {"order":{"id":"a"},"source":"uzum","externalId":"x"})",
          R"(aggregator {"order":{},"source":"uzum","externalId":"x","revision":1})",
          R"(product {"stock":3})", "product []", R"(employee {"id":7})", "employee", "state now",
          "dance"}) {
        SCOPED_TRACE(line);
        const Json answer = fake.command(line);
        EXPECT_EQ(answer["ok"], false);
        // A refusal has to be an answer with a reason; silence would stall command() until its
        // timeout.
        EXPECT_TRUE(answer["error"].is_string());
    }
    EXPECT_EQ(fake.state()["ok"], true);  // still steerable
    fake.closeInput();
    // A 0 means it ended by itself: a kill or a crash would give -1, and a program still running
    // no value at all.
    EXPECT_EQ(fake.exitCode(5000), 0);
}

TEST(FakeCloudProgram, SignsTheAccountInWithTheTaxIntegrationWhenAsked) {
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        // The setting is an argument of the start, so each value needs a process of its own.
        FakeCloudProcess fake({"--port", "0", "--tax-integration", on ? "1" : "0"});
        const quint16 port = fake.port();
        ASSERT_NE(port, 0) << fake.errors();
        const auto profile = fakeCloudSend(port, "GET", "/api/v1/pos/me");
        ASSERT_EQ(profile.status, 200);
        EXPECT_EQ(Json::parse(profile.body)["taxIntegrationEnabled"], on);
        EXPECT_EQ(Json::parse(profile.body)["branchId"], "b-1");
    }
}

TEST(FakeCloudProgram, RefusesArgumentsItCannotUse) {
    test::TempDir dir;
    // The temporary directory is new, so the folders in this path cannot exist and the journal
    // cannot be opened.
    const QString missingFolder = dir.qpath() + "/no/such/folder/journal.jsonl";
    // Code 2 stands for arguments that are missing, unknown or malformed, and code 1 for
    // well-formed ones that fail in use. The first case shows that the port is required.
    const std::vector<std::pair<QStringList, int>> cases{
        {{}, 2},
        {{"--port"}, 2},
        {{"--port", "70000"}, 2},
        {{"--port", "0", "--ws-port", "x"}, 2},
        {{"--port", "0", "--colour", "red"}, 2},
        {{"--port", "0", "--tax-integration", "yes"}, 2},
        {{"--port", "0", "--journal", missingFolder}, 1},
    };
    for (const auto& [arguments, code] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        // Even a program that refuses its arguments at once has been started, so the check in the
        // constructor holds here too.
        FakeCloudProcess fake(arguments);
        EXPECT_EQ(fake.exitCode(5000), code);
    }
}

// The real program built for the tests, pointed at the fake cloud program: it signs in through
// it, opens its cloud WebSocket to it, and pushes the order a terminal made.
TEST(FakeCloudProgram, TheServerUnderTestPushesACreatedOrderToIt) {
    test::TempDir dir;
    const QString journal = dir.qpath() + "/pushes.jsonl";
    FakeCloudProcess fake({"--port", "0", "--journal", journal});
    const std::string socketUrl = fake.socketUrl();
    const quint16 cloudPort = fake.port();
    ASSERT_NE(cloudPort, 0) << fake.errors();

    test::ServerHome home;
    {
        // The block closes the file before the server starts, so the settings are on disk when it
        // reads them. The branch b-1 is the one the fake cloud's account belongs to.
        QFile ini(home.path("config/kelmor/kelmor/preferences.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QString("[General]\nkelmor.server.port=%1\nkelmor.server.branchId=b-1\n"
                          "kelmor.server.outboxDrainSec=1\nkelmor.server.cloudWsUrl=%2\n")
                      .arg(home.restPort)
                      .arg(QString::fromStdString(socketUrl))
                      .toUtf8());
    }
    QProcessEnvironment env = home.environment();
    // The fake cloud's HTTP address travels in the environment, while its WebSocket address is in
    // the preferences above.
    env.insert("KELMOR_TEST_CLOUD_URL", QString("http://127.0.0.1:%1").arg(cloudPort));
    QProcess server;
    server.setProcessEnvironment(env);
    // Joins both output streams, so the failure message below shows errors as well.
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(KELMOR_SERVER_UNDER_TEST_BINARY, {});
    ASSERT_TRUE(server.waitForStarted(5000));
    const quint16 port = home.restPort;
    ASSERT_TRUE(spinUntil([&] { return test::healthStatus(port) == 200; }, 30000))
        << server.readAll().toStdString();

    const auto login = fakeCloudSend(port, "POST", "/api/v1/pos/auth/login",
                                     R"({"email":"aziza@kelmor.uz","password":"pa55"})");
    // Any 2xx answer will do, hence the division: 200 and 201 both give 2.
    ASSERT_EQ(login.status / 100, 2) << login.body;
    EXPECT_TRUE(spinUntil([&] { return fake.state()["socketConnected"] == true; }, 30000));

    // A terminal's request: its device, a fresh key and the server's token.
    const auto terminal = [&](const std::string& method, const std::string& path, const Json& body,
                              std::optional<std::int64_t> version = std::nullopt) {
        // A new key on each call makes a repeated attempt a request of its own, which the retries
        // of the session opening rely on.
        HttpTestClient client(port);
        std::vector<std::pair<std::string, std::string>> headers{
            {"Content-Type", "application/json"},
            {"X-Device-Id", "pos-1"},
            {"Authorization", "Bearer access-1"},
            {"Idempotency-Key", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()}};
        if (version) headers.emplace_back("If-Match", std::to_string(*version));
        return client.request(method, path, headers, body.dump());
    };
    // The cashier arrives with the pull the sign-in started.
    test::RawResponse opened;
    ASSERT_TRUE(spinUntil(
        [&] {
            // Kept outside the lambda so that the failure message can show the last refusal.
            opened = terminal("POST", "/api/v1/pos/sessions/open",
                              {{"employeeId", "emp-1"}, {"openingCash", 100000}});
            return opened.status == 201;
        },
        30000))
        << opened.status << " " << opened.body;
    // The terminal chooses the order's id, and the same id later finds the push in the journal.
    const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // Two at 10000 make the line total of 20000, which the order's subtotal and total repeat.
    const Json item{{"id", id + "-l1"},     {"productId", "p-0"}, {"productName", "Product 0"},
                    {"unitPrice", 10000.0}, {"quantity", 2},      {"totalPrice", 20000.0}};
    const auto created = terminal("POST", "/api/v1/pos/orders",
                                  {{"id", id},
                                   {"status", "draft"},
                                   {"orderType", "dineIn"},
                                   {"items", Json::array({item})},
                                   {"subtotal", 20000.0},
                                   {"total", 20000.0}});
    ASSERT_EQ(created.status, 201) << created.body;
    ASSERT_EQ(terminal("POST", "/api/v1/pos/orders/" + id + "/lock", Json::object()).status / 100,
              2);
    // Sends the version from the creation answer as If-Match, or 1 when that answer has none.
    const auto confirmed =
        terminal("PATCH", "/api/v1/pos/orders/" + id + "/status", {{"status", "confirmed"}},
                 Json::parse(created.body).value("version", 1));
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;

    const auto pushedOrder = [&] {
        for (const Json& line : fakeCloudJournal(journal)) {
            // Other pushes can stand in the journal as well, so both the collection and the id
            // must match.
            if (line.value("collection", "") == "orders" && line.value("id", "") == id) return true;
        }
        return false;
    };
    // The push happens in the background after the terminal has its answer, so the journal is
    // polled; on failure the message lists what did reach the fake cloud.
    EXPECT_TRUE(spinUntil(pushedOrder, 30000)) << fake.state()["requests"].dump();
    // An empty list means the server never sent one key with two different bodies.
    EXPECT_EQ(fake.state()["reusedKeys"], Json::array());

    ::kill(static_cast<pid_t>(server.processId()), SIGTERM);
    // The server gets twenty seconds to stop after SIGTERM and is killed if it has not, so the
    // test does not leave it running.
    if (!server.waitForFinished(20000)) server.kill();
}

}  // namespace
}  // namespace kelmor
