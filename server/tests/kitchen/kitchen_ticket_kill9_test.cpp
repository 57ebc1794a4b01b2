// A kitchen ticket under SIGKILL: the program built for the tests fires an order while its
// kitchen printer does not answer (the ticket waits in its connection attempts), is killed,
// and started again on the same folder once the printer is up: the ticket prints exactly once.
#include "local_db/src/dao/kitchen_print_jobs_dao.h"
#include "local_db/src/dao/product_printer_groups_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/core/services/database_printer_group_store.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/http_test_client.h"
#include "tests/support/server_home.h"

#include <QDirIterator>
#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

using namespace kelmor;
using test::runTask;
using test::spinFor;
using test::spinUntil;

namespace {

// One run of the program built for the tests, with no cloud to reach; killed when it goes.
class TicketKill9Program {
public:
    explicit TicketKill9Program(const test::ServerHome& home) {
        QProcessEnvironment env = home.environment();
        // A port picked as free gives the program an address where no cloud answers, so the run
        // does not depend on the network.
        const quint16 noCloud = test::freeTcpPort(QHostAddress::LocalHost);
        env.insert("KELMOR_TEST_CLOUD_URL", QString("http://127.0.0.1:%1").arg(noCloud));
        process_.setProcessEnvironment(env);
        // Error output joins standard output, so console() shows both when a check fails.
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(KELMOR_SERVER_UNDER_TEST_BINARY, {});
        process_.waitForStarted(5000);
    }
    ~TicketKill9Program() { kill9(); }
    TicketKill9Program(const TicketKill9Program&) = delete;
    TicketKill9Program& operator=(const TicketKill9Program&) = delete;

    // SIGKILL cannot be caught, so the program gets no chance to finish or save anything; whatever
    // the next run knows must already be on disk.
    void kill9() {
        // Once the process has ended its id reads as 0, and kill with pid 0 would signal the whole
        // process group, the test included. The destructor relies on this after an explicit stop.
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
        process_.waitForFinished(10000);
    }
    // Asks for an orderly end and waits until the process is gone, so that the database file can
    // be opened or a new run started afterwards.
    void terminate() {
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        spinUntil([&] { return process_.state() == QProcess::NotRunning; }, 20000);
    }
    // readAll empties the process buffer, so the text is gathered in a member and each call
    // returns the output from the start.
    std::string console() { return (console_ += process_.readAll().toStdString()); }

private:
    QProcess process_;
    std::string console_;
};

// A printer that takes no connection: a listener whose queue of connections is already full,
// so the kernel drops every further attempt and the sender waits out its connect time limit.
class UnansweringPrinter {
public:
    // The port is left at 0 so the kernel picks one, and getsockname then reads which. The address
    // is reused to connect the fillers to this very listener.
    UnansweringPrinter() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // With a backlog of 0 two connections are enough to fill the queue. They are non-blocking
        // because one that does not get through would otherwise hold up the test itself.
        for (int i = 0; i < 2; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(filler, F_SETFL, O_NONBLOCK);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(filler);
        }
        // Gives the kernel a moment to queue the fillers before a real sender tries.
        spinFor(100);
    }
    ~UnansweringPrinter() { close(); }
    // May be called early and again by the destructor: the list is emptied and the descriptor
    // reset, so no descriptor is closed twice. The port number is kept, as the answering printer
    // takes it over.
    void close() {
        for (const int fd : fillers_)
            ::close(fd);
        fillers_.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }
    quint16 port() const { return port_; }

private:
    int listener_ = -1;
    quint16 port_ = 0;
    std::vector<int> fillers_;
};

// Takes the first .db file at any depth below the data folder, or returns an empty string when
// there is none.
std::string ticketKill9DatabaseFile(const test::ServerHome& home) {
    QDirIterator it(home.path("data"), {"*.db"}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next().toStdString() : std::string();
}

}  // namespace

TEST(KitchenTicketKill9, ATicketQueuedWhenTheProgramIsKilledPrintsOnceAfterTheRestart) {
    test::ServerHome home;
    const quint16 port = home.restPort;
    UnansweringPrinter silent;
    // This first run exists only to create the database; it is ended before the test opens the
    // file itself.
    auto program = std::make_unique<TicketKill9Program>(home);
    ASSERT_TRUE(spinUntil([&] { return test::healthStatus(port) == 200; }, 30000))
        << program->console();
    program->terminate();

    // The kitchen station and its product, as the window stores them.
    const std::string file = ticketKill9DatabaseFile(home);
    ASSERT_FALSE(file.empty());
    {
        auto database =
            std::make_shared<db::AppDatabase>([file] { return file; }, db::appSchemaHooks());
        PrinterGroup hot{.id = "hot", .name = "Issiq oshxona", .kind = PrinterGroupKind::items};
        // The stored address points at the silent listener. It stays the same for the whole test;
        // only what listens there changes.
        hot.printers.push_back(PrinterConfig{
            .id = "k1",
            .name = "Kitchen",
            .role = PrinterRole::kitchen,
            .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = silent.port()}}});
        runTask(DatabasePrinterGroupStore(database).save(hot));
        runTask(database->run(
            [](db::Db& c) { db::ProductPrinterGroupsDao{}.addBinding(c, "p-plov", "hot"); }));
        // Closed before the program starts again, so that two processes do not work on the file at
        // once.
        runTask(database->close());
    }

    // The new process starts before the old object is destroyed by the assignment, so the previous
    // run has to be over by now; terminate() waited for that.
    program = std::make_unique<TicketKill9Program>(home);
    ASSERT_TRUE(spinUntil([&] { return test::healthStatus(port) == 200; }, 30000))
        << program->console();
    std::string orderId;
    {
        test::HttpTestClient client(port);
        const auto created =
            client.request("POST", "/api/v1/pos/orders",
                           {{"Content-Type", "application/json"}, {"X-Device-Id", "pos-1"}},
                           R"({"status":"confirmed","items":[{"id":"l1","productId":"p-plov",
                "productName":"Plov Choyxona","unitPrice":10,"quantity":2,"totalPrice":20}]})");
        ASSERT_EQ(created.status, 201) << created.body;
        orderId = nlohmann::json::parse(created.body)["order"]["id"];
        const auto fired =
            client.request("POST", "/api/v1/pos/orders/" + orderId + "/fire",
                           {{"Content-Type", "application/json"}, {"X-Device-Id", "pos-1"}}, "{}");
        ASSERT_EQ(fired.status, 200) << fired.body;
        // One printer on the station means one job. The fire already answers 200 although the
        // printer is silent, so the request does not wait for the print.
        ASSERT_EQ(nlohmann::json::parse(fired.body)["jobs"], 1) << fired.body;
    }
    spinFor(300);  // the ticket is in its first connection attempt
    program->kill9();

    // The silent listener must give up the port first, or the answering printer could not listen
    // on the same one.
    silent.close();
    test::FakeTcpPrinter printer(test::FakeTcpPrinter::Mode::reading, silent.port());
    ASSERT_TRUE(printer.isListening()) << printer.errorString().toStdString();
    program = std::make_unique<TicketKill9Program>(home);
    // No request is sent to this run, so a ticket arriving here can only come from what the killed
    // run had stored.
    ASSERT_TRUE(spinUntil([&] { return printer.received().size() == 1; }, 15000))
        << program->console();
    EXPECT_TRUE(printer.received()[0].contains("Plov Choyxona"))
        << printer.received()[0].toStdString();
    // Leaves time for a second copy to arrive; checking at once would miss a duplicate sent
    // shortly after the first.
    spinFor(1000);
    EXPECT_EQ(printer.acceptedCount(), 1) << program->console();
    program->terminate();

    // The record must be gone after the print, otherwise each later start would find the ticket
    // again. The program has been stopped, so its last writes are in the file.
    auto database =
        std::make_shared<db::AppDatabase>([file] { return file; }, db::appSchemaHooks());
    EXPECT_TRUE(runTask(database->run([](db::Db& c) {
                    return db::KitchenPrintJobsDao{}.listAll(c);
                })).empty());
    runTask(database->close());
}
