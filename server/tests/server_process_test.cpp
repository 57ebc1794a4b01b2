// The built server program as a process: a fresh home folder, its own ports (so that runs side
// by side do not meet), the console read line by line, real TCP.
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "printing/src/model/printer_group.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/tests/ws_test_client.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/http_test_client.h"
#include "tests/support/server_home.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

using kelmor::test::healthStatus;
using kelmor::test::ServerHome;

// Runs the server binary as a child and keeps its console as whole lines. Output is pulled, not
// pushed: lines_ grows only when collect() runs, so the search methods all go through lines().
// Declare it after the home folder and any mount it uses, so that the child is gone before they
// are.
class ServerProcess {
public:
    explicit ServerProcess(const ServerHome& home) {
        process_.setProcessEnvironment(home.environment());
        // Puts standard error and standard output in one stream, so a search finds a line
        // whichever of the two it was written to.
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(KELMOR_SERVER_BINARY, {});
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(process_.waitForStarted(5000));
    }
    ~ServerProcess() {
        // A failed ASSERT leaves a test early with the server still running. Killing it here frees
        // its ports and keeps QProcess from being destroyed around a live child.
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The reference is to the live list, which later calls may extend. Lines are only ever
    // appended, so an index stays valid, but an iterator may not.
    const std::vector<std::string>& lines() {
        collect();
        return lines_;
    }
    // The index of the first console line containing the text, or -1.
    int find(const std::string& text) {
        const auto& all = lines();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }
    // Counts lines and not occurrences: a line that holds the text twice adds one.
    int count(const std::string& text) {
        int n = 0;
        for (const std::string& line : lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Output already printed counts too, so this returns at once for a line seen before and cannot
    // wait for a second one. A line is found only once its line break has arrived.
    bool waitFor(const std::string& text, int timeoutMs = 10000) {
        return kelmor::test::spinUntil([&] { return find(text) >= 0; }, timeoutMs);
    }
    // The exit code, or nullopt when the process still runs after the time.
    std::optional<int> waitForExit(int timeoutMs) {
        // Spinning the event loop lets QProcess notice that the child has ended; the state would
        // not change in a plain sleep.
        kelmor::test::spinUntil([&] { return process_.state() == QProcess::NotRunning; },
                                timeoutMs);
        // Fetches what the child printed just before it ended, so the caller can search the last
        // lines.
        collect();
        if (process_.state() != QProcess::NotRunning) return std::nullopt;
        // A process ended by a signal has no exit code of its own and is reported as -1, so a
        // crash cannot pass for a clean exit with 0.
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    bool running() const { return process_.state() == QProcess::Running; }
    // Calls kill() directly because QProcess::terminate() can send only SIGTERM, and the shutdown
    // test needs SIGINT too.
    void signal(int signo) { ::kill(static_cast<pid_t>(process_.processId()), signo); }
    std::string console() {
        std::string all;
        for (const std::string& line : lines())
            all += line + "\n";
        return all;
    }

private:
    // A read can stop in the middle of a line. With "ab\ncd" the line "ab" is stored and "cd"
    // waits in partial_ until its line break comes with a later read.
    void collect() {
        partial_ += process_.readAll().toStdString();
        std::size_t end;
        while ((end = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
    }
    QProcess process_;
    // Text after the last line break. It is not part of lines() or console(), so an unfinished
    // last line does not show there.
    std::string partial_;
    std::vector<std::string> lines_;
};

// A small tmpfs of its own at a folder, for as long as it lives; mounting needs root.
class TmpfsMount {
public:
    // Creates the folder first, since a mount point has to exist. A failed mount does not throw;
    // the caller has to check mounted().
    TmpfsMount(const std::string& folder, const std::string& options, bool readOnly = false)
        : folder_(folder) {
        QDir().mkpath(QString::fromStdString(folder));
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0,
                           options.c_str()) == 0;
    }
    ~TmpfsMount() {
        // Detaching takes the mount out of the folder tree at once, even when some process still
        // has a file open in it; a plain unmount would fail as busy.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string folder_;
    // Stays false when the mount failed, so the destructor does not unmount something this object
    // never mounted.
    bool mounted_ = false;
};

// The console lines of that level ("SEVERE", "WARNING").
std::vector<std::string> linesOf(ServerProcess& server, const std::string& level) {
    // The bracket and the spaces around the level match its place in the line, so a message that
    // merely mentions the word is not counted.
    std::vector<std::string> out;
    for (const std::string& line : server.lines())
        if (line.find("] " + level + " ") != std::string::npos) out.push_back(line);
    return out;
}

// Writes until the file system has no room left.
void fillUp(const std::string& path) {
    std::ofstream filler(path, std::ios::binary);
    const std::string chunk(64 * 1024, 'f');
    // The flush hands each 64 KiB chunk to the file system, so a full disk shows up as a failed
    // stream, and that ends the loop.
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())))
        filler.flush();
}

}  // namespace

TEST(ServerProcess, ASecondStartSignalsTheRunningOneAndEnds) {
    ServerHome home;
    ServerProcess first(home);
    // The second start has to wait until the first holds the control port; otherwise either of
    // them could become the primary one.
    ASSERT_TRUE(first.waitFor("primary instance \u2014 listening on control port " +
                              std::to_string(home.controlPort)))
        << first.console();

    // How fast it ends is measured by the start-up benchmark.
    ServerProcess second(home);
    EXPECT_EQ(second.waitForExit(15000), 0) << second.console();
    EXPECT_LT(second.find("REST server listening"), 0) << "the second start served";

    EXPECT_TRUE(first.waitFor("show requested by another start", 3000)) << first.console();
    // Leaves time for a repeated request to reach the console before the count is taken.
    kelmor::test::spinFor(200);
    EXPECT_EQ(first.count("show requested by another start"), 1);
    EXPECT_TRUE(first.running());
}

TEST(ServerProcess, StartsItsServicesInOrderAndAnswersHealth) {
    ServerHome home;
    ServerProcess server(home);
    // These waits come first because the checks below compare positions of lines that must all
    // have been printed by then.
    ASSERT_TRUE(server.waitFor("print dispatcher service started (0 printers configured)"))
        << server.console();
    ASSERT_TRUE(server.waitFor("connectivity probe started (interval=30s)")) << server.console();
    // The cloud outbox is drained from the start, on the configured period.
    ASSERT_TRUE(server.waitFor("outbox drainer started (interval=2s)")) << server.console();

    const int rest =
        server.find("REST server listening on http://0.0.0.0:" + std::to_string(home.restPort));
    // Registration may fail on a machine without an mDNS service. Either line marks the moment the
    // step ran, which is all the order check needs.
    int mdns = server.find("mDNS registered ");
    if (mdns < 0) mdns = server.find("mDNS register failed (retry in 10s): ");
    const int udp =
        server.find("UDP discovery listening on :" + std::to_string(home.discoveryPort));
    const int network = server.find("listening for connectivity changes (initial=");
    const int printing = server.find("print dispatcher service started (0 printers configured)");
    const int probe = server.find("connectivity probe started (interval=30s)");
    const std::string console = server.console();
    // Only the first index is checked against zero. Each later one must be greater than one before
    // it, so a missing line, at -1, fails its comparison.
    EXPECT_GE(rest, 0) << console;
    EXPECT_LT(rest, mdns) << console;
    EXPECT_LT(mdns, udp) << console;
    EXPECT_LT(udp, network) << console;
    EXPECT_LT(network, printing) << console;
    // Printing and the probe are each compared with the network line but not with each other;
    // their mutual order is left open.
    EXPECT_LT(network, probe) << console;
    EXPECT_LT(server.find("warm-up step"), 0) << console;
    // The console line carries the record's message alone.
    EXPECT_LT(server.find("    ERROR: "), 0) << console;

    EXPECT_EQ(healthStatus(home.restPort), 200);
}

TEST(ServerProcess, TakesTheRestPortOnceAnotherProgramFreesIt) {
    ServerHome home;
    auto holder = std::make_unique<QTcpServer>();
    // Taking the same port on all interfaces makes the server's own attempt to listen fail.
    ASSERT_TRUE(holder->listen(QHostAddress::Any, home.restPort));

    ServerProcess server(home);
    ASSERT_TRUE(server.waitFor("warm-up step \"rest\" failed (will be retried lazily by UI): "))
        << server.console();
    // Discovery is built from the LAN server, so its steps fail after it, each named.
    for (const char* step : {"mdnsBroadcaster", "udpDiscoveryResponder", "networkChangeWatcher"}) {
        EXPECT_TRUE(server.waitFor(std::string("warm-up step \"") + step + "\" failed"))
            << server.console();
    }
    // Gives the process half a second in which it could still end because of the failed steps.
    kelmor::test::spinFor(500);
    EXPECT_TRUE(server.running());

    // Closes the listening socket and frees the port. Nothing here tells the server about it, so
    // it has to come back by its own retry.
    holder.reset();
    const std::string listening =
        "REST server listening on http://0.0.0.0:" + std::to_string(home.restPort);
    ASSERT_TRUE(server.waitFor(listening, 20000)) << server.console();
    EXPECT_EQ(healthStatus(home.restPort), 200);
    // Terminals find it again.
    EXPECT_TRUE(server.waitFor("UDP discovery listening on :" + std::to_string(home.discoveryPort)))
        << server.console();
}

TEST(ServerProcess, TwoSignalsShutDownOnceAndExitWithZero) {
    struct Case {
        int first;
        int second;
        const char* name;
    };
    // The second case mixes two signals to show that the one arriving first is named in the log.
    for (const Case& c : {Case{SIGINT, SIGINT, "SIGINT"}, Case{SIGTERM, SIGINT, "SIGTERM"}}) {
        SCOPED_TRACE(c.name);
        ServerHome home;
        ServerProcess server(home);
        // Waits for this start-up line, so the signals reach a server that is already up.
        ASSERT_TRUE(server.waitFor("connectivity probe started (interval=30s)"))
            << server.console();
        ASSERT_EQ(healthStatus(home.restPort), 200);

        server.signal(c.first);
        // Sent without a pause, to arrive while the first is being handled. The system may merge
        // two equal signals while one is still pending; the checks below hold either way.
        server.signal(c.second);
        EXPECT_EQ(server.waitForExit(20000), 0) << server.console();
        EXPECT_GE(server.find(std::string("received ") + c.name + " \u2014 shutting down"), 0);
        EXPECT_EQ(server.count("graceful shutdown initiated"), 1) << server.console();
        const auto& lines = server.lines();
        // The whole line has to match, so the leading ".*" takes up whatever the console puts
        // before the message.
        const std::regex complete(".*server_shutdown: shutdown complete in \\d+ms");
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return std::regex_match(l, complete); }),
            1)
            << server.console();
        // A step that fails does not have to change the exit code, so its line is searched for
        // separately.
        const std::regex failedStep(".*shutdown step \".*\" failed: .*");
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return std::regex_match(l, failedStep); }),
            0)
            << server.console();
        EXPECT_GE(server.find("shutdown step \"flush outbox\""), 0) << server.console();
    }
}

// The program's own version (the build's project version) reaches the receipts a terminal asks
// for over the WebSocket, and "/metrics" shows the queue of the printer the branch configured.
TEST(ServerProcess, PrintsItsVersionOnReceiptsAndShowsItsPrintersQueue) {
    ServerHome home;
    kelmor::test::FakeTcpPrinter printer;
    {
        // The branch's printer group, in the database file before the program opens it.
        const std::string file = home.path("data/kelmor/kelmor/kelmor_pos.db").toStdString();
        // Opening the file with the program's own schema hooks sets up the tables, so the group
        // can be saved before any server has run.
        auto database = std::make_shared<kelmor::db::AppDatabase>([file] { return file; },
                                                                  kelmor::db::appSchemaHooks());
        kelmor::PrinterGroup till{
            .id = "till", .name = "Till", .kind = kelmor::PrinterGroupKind::receipt};
        till.printers.push_back(
            kelmor::PrinterConfig{.id = "T1",
                                  .name = "Till printer",
                                  .role = kelmor::PrinterRole::receipt,
                                  .transport = {kelmor::TcpPrinterTransport{
                                      .host = "127.0.0.1", .port = printer.port()}}});
        kelmor::test::runTask(kelmor::DatabasePrinterGroupStore(database).save(till));
        // Closed before the server starts, so the two processes do not have the file open at the
        // same time.
        kelmor::test::runTask(database->close());
    }
    ServerProcess server(home);
    ASSERT_TRUE(server.waitFor("connectivity probe started (interval=30s)")) << server.console();

    // The printer has to be listed with depth 0 before anything was printed, so its line cannot
    // depend on a first job.
    const std::string queueLine =
        "kelmor_print_queue_depth{printer=\"T1\",name=\"Till printer\",role=\"receipt\"} 0\n";
    std::string metrics;
    // Asks again with a new connection each time, because the printer's line may appear only some
    // time after the start. The last answer is kept for the failure message.
    ASSERT_TRUE(kelmor::test::spinUntil([&] {
        kelmor::test::HttpTestClient client(home.restPort);
        metrics = client.request("GET", "/metrics").body;
        return metrics.find(queueLine) != std::string::npos;
    })) << metrics;

    kelmor::test::WsTestClient terminal;
    ASSERT_TRUE(terminal.open(
        QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=pos-1&role=pos").arg(home.restPort))));
    // Two adjacent raw strings that the compiler joins into one JSON message.
    terminal.send(R"({"type":"print.requested","payload":{"id":"R1","type":"receipt",)"
                  R"("payload":{"shopName":"Own Shop","orderNumber":17}}})");
    ASSERT_TRUE(kelmor::test::spinUntil([&] { return !printer.received().empty(); }))
        << server.console();
    const QByteArray paper = printer.received()[0];
    EXPECT_TRUE(paper.contains("Own Shop"));
    EXPECT_TRUE(paper.contains(QByteArray("v") + KELMOR_PROJECT_VERSION)) << paper.toStdString();
}

// A server that cannot store must not run on without its LAN port, nor answer "ok" while every
// call fails: it ends at once, non-zero, with one SEVERE line that names the folder.
TEST(ServerProcess, AnUnusableDataFolderEndsTheStartWithOneSevereLine) {
    struct Case {
        const char* name;
        // Damages the folder before the start. A returned mount has to be kept as long as the
        // server runs; null means nothing was mounted.
        std::function<std::unique_ptr<TmpfsMount>(const std::string& folder)> prepare;
    };
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"a file where the folder should be",
         [](const std::string& folder) {
             // Opening a file at the folder's own path puts a regular file there, so the folder
             // can no longer be created.
             std::ofstream(folder) << "not a folder";
             return nullptr;
         }},
        // Root writes through the permissions of a folder: only a read-only mount stops it.
        {"a read-only folder",
         [root](const std::string& folder) -> std::unique_ptr<TmpfsMount> {
             if (root) return std::make_unique<TmpfsMount>(folder, "size=1m", true);
             QDir().mkpath(QString::fromStdString(folder));
             // Read and enter but not write, which stops an ordinary user from creating files in
             // it.
             QFile::setPermissions(QString::fromStdString(folder),
                                   QFileDevice::ReadOwner | QFileDevice::ExeOwner);
             return nullptr;
         }},
        {"a database file of random bytes",
         [](const std::string& folder) {
             QDir().mkpath(QString::fromStdString(folder));
             std::ofstream noise(folder + "/kelmor_pos.db", std::ios::binary);
             // The bytes follow a fixed formula, so every run sees the same noise: 13 for i = 0,
             // 151 for i = 1.
             for (int i = 0; i < 65536; ++i)
                 noise.put(static_cast<char>((i * 7919 + 13) % 251));
             return nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHome home;
        const std::string folder = home.path("data/kelmor/kelmor").toStdString();
        // Creates only the parent. The last folder is left to prepare(), since the first case
        // needs a file in its place.
        QDir().mkpath(home.path("data/kelmor"));
        // Declared after the home and before the server, so at the end of a round the process goes
        // first, then the mount, then the home.
        const std::unique_ptr<TmpfsMount> mount = c.prepare(folder);
        if (mount) {
            ASSERT_TRUE(mount->mounted());
        }

        ServerProcess server(home);
        const std::optional<int> code = server.waitForExit(15000);
        ASSERT_TRUE(code.has_value()) << "still running\n" << server.console();
        // A crash would give -1 and pass this check, so the single SEVERE line below is needed as
        // well.
        EXPECT_NE(*code, 0) << server.console();
        const std::vector<std::string> severe = linesOf(server, "SEVERE");
        ASSERT_EQ(severe.size(), 1u) << server.console();
        EXPECT_NE(severe[0].find("cannot use the data folder " + folder), std::string::npos)
            << severe[0];
        EXPECT_LT(server.find("REST server listening"), 0) << server.console();
        // Gives the owner write access again, so that the contents of the folder can be deleted
        // afterwards.
        QFile::setPermissions(QString::fromStdString(folder), QFileDevice::ReadOwner |
                                                                  QFileDevice::WriteOwner |
                                                                  QFileDevice::ExeOwner);
    }
}

// The disk of the data folder fills up while terminals write: they get 507 "storage full"
// (not an internal error), one WARNING says so, and once there is room the next write is
// stored by the same process.
TEST(ServerProcess, AFullDiskIsAnswered507AndOutlived) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small tmpfs of its own needs root to mount";
    ServerHome home;
    const std::string folder = home.path("data/kelmor/kelmor").toStdString();
    // A limit of 16 MB lets the disk be filled quickly and keeps the machine's real disk out of
    // it.
    const TmpfsMount mount(folder, "size=16m,mode=0700");
    ASSERT_TRUE(mount.mounted());
    ServerProcess server(home);
    ASSERT_TRUE(server.waitFor("REST server listening")) << server.console();

    // A note of 20,000 characters makes each order use up space fast: 400 of them come to about 8
    // MB of notes alone.
    const std::string note(20000, 'n');
    // Opens a new connection for each order, so one refused request cannot affect the next through
    // a shared socket.
    const auto create = [&] {
        kelmor::test::HttpTestClient client(home.restPort);
        return client.request("POST", "/api/v1/pos/orders",
                              {{"X-Device-Id", "pos-1"}, {"Content-Type", "application/json"}},
                              R"({"status":"confirmed","note":")" + note + R"("})");
    };
    // One order is stored while there is room, so the refusals below can be put down to the full
    // disk.
    ASSERT_EQ(create().status, 201) << server.console();
    fillUp(folder + "/filler");
    int refused = 0;
    kelmor::test::RawResponse last;
    // After the fill-up some orders may still fit into room the database files already have, so
    // 201 is accepted until three were refused. Any other status ends the test at once.
    for (int i = 0; i < 400 && refused < 3; ++i) {
        last = create();
        ASSERT_TRUE(last.status == 201 || last.status == 507) << last.status << " " << last.body;
        if (last.status == 507) ++refused;
    }
    // Three refusals and not one, because the later check for a single warning means something
    // only after several failures.
    ASSERT_EQ(refused, 3) << server.console();
    EXPECT_EQ(last.header("content-type"), "application/problem+json");
    EXPECT_NE(last.body.find(R"("detail":"storage full")"), std::string::npos) << last.body;
    {
        kelmor::test::HttpTestClient client(home.restPort);
        const auto health = client.request("GET", "/health");
        // The program itself still answers, so the status stays 200 and the trouble is told in the
        // body.
        EXPECT_EQ(health.status, 200);
        EXPECT_NE(health.body.find(R"("status":"degraded")"), std::string::npos) << health.body;
    }

    // Deleting the filler is the only repair: the server is neither restarted nor told that there
    // is room again.
    std::remove((folder + "/filler").c_str());
    const auto stored = create();
    EXPECT_EQ(stored.status, 201) << stored.body;
    // Leaves time for late console lines before they are counted.
    kelmor::test::spinFor(200);
    EXPECT_EQ(server.count("The disk is full"), 1) << server.console();
    EXPECT_TRUE(linesOf(server, "SEVERE").empty()) << server.console();
    EXPECT_TRUE(server.running());
}
