// The FDS drive's routes of the built server program, black-box, against the fake drive as a
// program of its own: binding the drive, a restart that still authenticates, a receipt left
// half-sent by a killed process registered under its one TXID, and the key found nowhere but in
// the owner-only secure storage file.
#include "fiscal_client/core/fiscal_receipt.h"
#include "fiscal_client/fds/fds_secret_store.h"
#include "local_db/src/dao/fiscal_outbox_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/tests/fiscal/fiscal_process.h"
#include "tests/support/fake_fds.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QDirIterator>
#include <QFileInfo>

#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

namespace kelmor::test {
namespace {

// Runs the fake drive as a child process and steers it over HTTP through its "/__control/" paths,
// since the test shares no memory with it.
class FakeFdsProgram {
public:
    explicit FakeFdsProgram(quint16 port) : port_(port) {
        // With both channels merged, a first line on standard error also ends the wait below.
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(KELMOR_FAKE_FDS_BINARY, {"--port", QString::number(port)});
        process_.waitForStarted(5000);
        // The first printed line is the sign that the program is up. An early exit ends the wait
        // too, so a broken start does not cost the full ten seconds.
        spinUntil([&] { return process_.canReadLine() || process_.state() != QProcess::Running; },
                  10000);
    }
    ~FakeFdsProgram() {
        // Waiting after the kill lets the process be gone before the QProcess object is destroyed.
        process_.kill();
        process_.waitForFinished(5000);
    }
    Json control(const std::string& what, const Json& body = Json::object()) {
        HttpTestClient client(port_);
        // Parsing without exceptions: an answer that is not JSON gives a discarded value, and the
        // caller's checks fail in place of a throw.
        return Json::parse(client.request("POST", "/__control/" + what, {}, body.dump()).body,
                           nullptr, false);
    }
    Json state() { return control("state"); }
    // A TXID of the drive, as an earlier run of the server would have been given one.
    std::string issueTxid() {
        // Goes straight to the drive and not through the server, yet the drive counts it like any
        // other request. The restart test relies on that count.
        HttpTestClient client(port_);
        return client
            .request("POST", std::string("/FiscalDrive/Receipt/GetTXID/") + FakeFds::kFactoryId,
                     {{"Content-Type", "application/json"}}, R"({"Items":[]})")
            .body;
    }

private:
    quint16 port_;
    QProcess process_;
};

std::string modeOf(const QString& path) {
    struct stat st {};
    // Keeps the permission bits and prints them in octal: a regular file with mode 0100600 gives
    // "600". A path that cannot be read gives "missing", which matches no expected mode.
    if (::stat(path.toLocal8Bit().constData(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%o", st.st_mode & 0777);
    return text;
}

// Reads through a read-only connection of its own while the server has the file open. A file,
// table or row that cannot be read gives an empty string, so a caller that polls simply tries
// again.
std::string statusOfJob(const std::string& file, const std::string& paymentId) {
    sqlite3* db = nullptr;
    std::string status;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT status FROM fiscal_outbox_entries WHERE payment_id = ?1", -1,
                           &st, nullptr);
        // If the prepare failed, st is null: the bind returns an error, the step is skipped and
        // finalising null does nothing.
        sqlite3_bind_text(st, 1, paymentId.c_str(), -1, SQLITE_TRANSIENT);
        if (st && sqlite3_step(st) == SQLITE_ROW) {
            status = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    // SQLite usually hands out a handle even when opening fails, so it is closed on both paths.
    sqlite3_close(db);
    return status;
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper but not the
// test that called it.
void stopServer(ServerProgram& server) {
    server.signal(SIGTERM);
    ASSERT_TRUE(server.waitForExit(20000).has_value()) << server.console();
}

// The drive took the key and its answer was lost on the way: the key is kept, the drive asked
// which key it holds, and the binding ends with the key the drive has. When the drive cannot be
// asked, the key stays pending and the next binding settles it.
TEST(FdsServerProcess, ABindingWhoseAnswerIsLostKeepsTheKeyTheDriveHolds) {
    struct Case {
        const char* name;
        const char* script;
        std::optional<Json> first;  // none: bound at once
    };
    const Json unknown{{"error", "lock_unknown"},
                       {"message", "FDS bog'lash natijasi noma'lum: kalit saqlab qolindi, qayta "
                                   "urinib ko'ring"}};
    // With "lost" the drive takes the key and drops the answer, unlike "close" in the restart
    // test, where nothing is bound. In the second case the first Info answer shows an unbound
    // drive, so the lock goes ahead, and the second is cut off, so the question about the key
    // fails.
    const Case cases[] = {
        {"the drive answers when asked", R"({"Lock":[{"lost":true}]})", std::nullopt},
        {"the drive cannot be asked either",
         R"({"Info":[{"status":200,"body":"{\"POSLocked\":false,\"POSAuth\":false}"},)"
         R"({"close":true}],"Lock":[{"lost":true}]})",
         unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared in this order so that the server is destroyed first, then the drive it talks
        // to, and last the home that holds its files.
        FiscalHome home;
        FakeFdsProgram drive(home.fdsPort);
        ServerProgram server(home);
        ASSERT_TRUE(server.waitFor("REST server listening")) << server.console();
        ASSERT_TRUE(spinUntil([&] { return healthStatus(home.restPort) == 200; }));
        // Sent once the server is healthy, so that requests made while it starts cannot use up the
        // scripted answers.
        drive.control("configure", Json::parse(std::string(R"({"script":)") + c.script + "}"));

        RawResponse locked = call(home.restPort, "POST", "/local/fiscal/fds/lock");
        // The uncertain case needs a second request. By then the script is used up and the drive
        // answers normally, so the kept key can be settled.
        if (c.first) {
            EXPECT_EQ(locked.status, 502) << locked.body;
            EXPECT_EQ(bodyOf(locked), *c.first);
            locked = call(home.restPort, "POST", "/local/fiscal/fds/lock");
        }
        ASSERT_EQ(locked.status, 200) << locked.body;
        // Comparing the drive's own key with the fingerprint given by the server shows that both
        // sides ended with the same key, not merely that each has one.
        const Json bound = drive.state()["boundKey"];
        ASSERT_TRUE(bound.is_string()) << drive.state();
        const std::string key = bound;
        EXPECT_EQ(bodyOf(locked)["secretKeyFingerprint"], FdsSecretStore::fingerprintOf(key));
        const Json status = bodyOf(call(home.restPort, "GET", "/local/fiscal/fds/status"));
        EXPECT_EQ(status["hasSecretKey"], true);
        EXPECT_EQ(status["secretKeyFingerprint"], FdsSecretStore::fingerprintOf(key));
        EXPECT_EQ(bodyOf(call(home.restPort, "POST", "/local/fiscal/fds/lock"))["alreadyLocked"],
                  true);
    }
}

TEST(FdsServerProcess, TheDriveIsBoundOnceAndAuthenticatesAcrossARestart) {
    FiscalHome home;
    FakeFdsProgram drive(home.fdsPort);
    std::vector<std::string> answers;
    // Held by pointer so that a second server can later take its place on the same home and the
    // same drive.
    auto server = std::make_unique<ServerProgram>(home);
    ASSERT_TRUE(server->waitFor("REST server listening")) << server->console();
    ASSERT_TRUE(spinUntil([&] { return healthStatus(home.restPort) == 200; }));
    const auto ask = [&](const char* method, const char* path) {
        RawResponse r = call(home.restPort, method, path);
        // Each raw answer is kept for the search for the key at the end.
        answers.push_back(r.raw);
        return r;
    };

    const Json before = bodyOf(ask("GET", "/local/fiscal/fds/status"));
    EXPECT_EQ(before["available"], true);
    EXPECT_EQ(before["factoryId"], "FM1");
    EXPECT_EQ(before["hasSecretKey"], false);
    EXPECT_EQ(before["secretKeyFingerprint"], nullptr);

    const RawResponse locked = ask("POST", "/local/fiscal/fds/lock");
    ASSERT_EQ(locked.status, 200) << locked.body;
    const Json lockBody = bodyOf(locked);
    // Pins the exact set of fields, so a new one that might carry the key would be noticed.
    EXPECT_EQ(keysOf(lockBody),
              (std::vector<std::string>{"alreadyLocked", "factoryId", "secretKeyFingerprint"}));
    EXPECT_EQ(lockBody["alreadyLocked"], false);
    // Kept to compare with the status after the restart: the same eight characters mean the same
    // key was loaded.
    const std::string fingerprint = lockBody["secretKeyFingerprint"];
    EXPECT_EQ(fingerprint.size(), 8u);
    EXPECT_EQ(bodyOf(ask("POST", "/local/fiscal/fds/lock"))["alreadyLocked"], true);
    EXPECT_EQ(drive.state()["lockCount"], 1);
    const std::string key = drive.state()["boundKey"];
    ASSERT_EQ(key.size(), 64u);

    // A lock the drive answers 500 without a body, and one cut off, change nothing.
    drive.control("configure",
                  Json::parse(R"({"posAuth":false,"posLocked":false,)"
                              R"("script":{"Lock":[{"status":500},{"close":true}]}})"));
    // The drive was just told to report itself unbound, so the server tries to lock again. The
    // first request uses up the 500 and the second the closed connection.
    EXPECT_EQ(bodyOf(ask("POST", "/local/fiscal/fds/lock")),
              (Json{{"error", "lock_failed"}, {"message", "POSLock"}}));
    EXPECT_EQ(bodyOf(ask("POST", "/local/fiscal/fds/lock")),
              (Json{{"error", "lock_failed"}, {"message", "POSLock"}}));
    // Null lifts the forced values and the drive reports its real state again, still bound to the
    // first key. Had a failed lock replaced the stored key, the checks after the restart would
    // fail.
    drive.control("configure", Json::parse(R"({"posAuth":null,"posLocked":null})"));

    // A receipt a killed run left with the drive: its TXID stored and its commit begun.
    stopServer(*server);
    // Fetched while the server is down, so the drive knows the id but the server's database does
    // not until the test writes it there.
    const std::string txid = drive.issueTxid();
    ASSERT_FALSE(txid.empty());
    {
        const std::string file = home.databaseFile();
        auto database =
            std::make_shared<db::AppDatabase>([file] { return file; }, db::appSchemaHooks());
        const std::string receipt =
            FiscalReceipt{.time = "2026-12-16 10:00:00",
                          .receivedCash = 1500000,
                          .items = {FiscalReceiptItem{.name = "Osh",
                                                      .spic = "10202001001000000",
                                                      .packageCode = "1500001",
                                                      .price = 15000,
                                                      .amount = 1,
                                                      .vatPercent = 12}}}
                .toJson()
                .dump();
        // The order follows the data: enqueue gives the row its id, the token is recorded under
        // that id, and the commit mark comes last. A job with a mark and a token is what a process
        // killed in mid-send leaves behind.
        runTask(database->run([txid, receipt](db::Db& c) {
            const db::FiscalOutboxDao dao;
            const db::FiscalOutboxRow row =
                dao.enqueue(c, {.paymentId = "pay-fds", .requestJson = receipt, .provider = "FDS"});
            dao.recordSubmissionToken(c, row.id, txid);
            return dao.markCommitStarted(c, row.id);
        }));
        // Closed before the new server starts, so the test holds no connection to the file the
        // server is about to open.
        runTask(database->close());
    }

    // The new program is constructed before the old object is destroyed. That works because
    // stopServer has already waited for the old process to end.
    server = std::make_unique<ServerProgram>(home);
    ASSERT_TRUE(server->waitFor("REST server listening")) << server->console();
    ASSERT_TRUE(spinUntil([&] { return healthStatus(home.restPort) == 200; }));
    // No request sets this off: the restarted server finds the job and finishes it by itself.
    ASSERT_TRUE(
        spinUntil([&] { return statusOfJob(home.databaseFile(), "pay-fds") == "SUCCESS"; }, 20000))
        << server->console();
    const Json after = bodyOf(ask("GET", "/local/fiscal/fds/status"));
    EXPECT_EQ(after["hasSecretKey"], true);
    EXPECT_EQ(after["secretKeyFingerprint"], fingerprint);
    const Json state = drive.state();
    // The one request is issueTxid's own. A server that fetched a fresh id for the job would make
    // it 2.
    EXPECT_EQ(state["counts"]["GetTXID"], 1) << "only the earlier run's";
    EXPECT_EQ(state["registeredCount"], 1);
    // Repeated attempts are allowed as long as each carries the stored id. A valid authentication
    // shows that the new process read the key back from storage, since it was given none.
    for (const Json& registration : state["registrations"]) {
        EXPECT_EQ(registration["txid"], txid);
        EXPECT_EQ(registration["authValid"], true);
    }
    stopServer(*server);

    // The key: only in the owner-only secure storage file.
    const std::string console = server->console();
    // Read after the exit, so the lines written during shutdown are searched too.
    EXPECT_EQ(console.find(key), std::string::npos);
    for (const std::string& answer : answers)
        EXPECT_EQ(answer.find(key), std::string::npos);
    const QString secureFile = home.path("data/kelmor/kelmor/secure/secure_storage.json");
    int filesLooked = 0;
    // Takes in hidden files and all subfolders, so the database and whatever lies beside it are
    // searched along with the settings.
    QDirIterator files(home.path(""), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const bool holds = file.readAll().contains(QByteArray::fromStdString(key));
        ++filesLooked;
        // The check works both ways: the secure file must contain the key, and any other file must
        // not.
        EXPECT_EQ(holds, QFileInfo(path) == QFileInfo(secureFile)) << path.toStdString();
    }
    // A walk over a wrong or empty folder would run no checks at all and pass, so a minimum number
    // of files is required.
    EXPECT_GT(filesLooked, 3);
    EXPECT_TRUE(QFile::exists(home.path("config/kelmor/kelmor/preferences.ini")));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(home.databaseFile())));
    // Read and write for the owner alone. The folder also needs the execute bit to be entered,
    // hence 700.
    EXPECT_EQ(modeOf(secureFile), "600");
    EXPECT_EQ(modeOf(home.path("data/kelmor/kelmor/secure")), "700");
}

}  // namespace
}  // namespace kelmor::test
