// The graceful shutdown over a container with the real LAN server on loopback, a real database
// file and discovery announced through a fake registrar: one run for every caller, the parts
// stopped, and terminals that write while it starts.
#include "server/bootstrap/server_shutdown.h"

#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/discovery_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/tests/order_write_routes.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_zeroconf_registrar.h"
#include "tests/support/http_test_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace kelmor;
using test::HttpTestClient;
using test::runTask;

namespace {

// Members are built from top to bottom and depend on that order: the file path needs the folder,
// the database needs the path, and the shutdown needs the container. They are destroyed the other
// way round, so the folder goes last.
struct RunningShell {
    test::TempDir dir;
    std::string dbFile = dir.file("kelmor_pos.db");
    std::shared_ptr<db::AppDatabase> database =
        std::make_shared<db::AppDatabase>([f = dbFile] { return f; }, db::appSchemaHooks());
    std::shared_ptr<test::FakeZeroconfRegistrar> registrar =
        std::make_shared<test::FakeZeroconfRegistrar>();
    ServiceContainer container;
    std::shared_ptr<ServerShutdown> shutdown = std::make_shared<ServerShutdown>(container);
    // Zero until the constructor has started the server. The configured port is 0 as well, which
    // lets the system pick a free one.
    quint16 port = 0;

    // Every store and override has to be in place before the first container.get(), because that
    // call builds the controller from them.
    RunningShell() {
        usePlatformStores(
            container,
            std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
                {config_keys::kHost, "127.0.0.1"}, {config_keys::kPort, "0"}}),
            std::make_shared<InMemorySecureStorage>());
        container.provide<db::AppDatabase>(databaseProvider(), database);
        // Replaces the normal controller with one that also has the order-writing routes used by
        // the terminals below.
        container.override<RestServerController>(restServerControllerProvider(),
                                                 test::buildWithOrderWriteRoutes);
        DiscoveryPlatform platform;
        platform.registrar = registrar;
        // Port 0 again, so that parallel runs do not meet on a fixed discovery port.
        platform.udp.port = 0;
        useDiscoveryPlatform(container, std::move(platform));
        registerServerShutdown(container, shutdown);
        // Builds the LAN server and reads back the port it was really given.
        port = runTask(container.get(restServerControllerProvider()))->port();
        // Asked for explicitly, so that discovery is running and the shutdown has something to
        // stop.
        runTask(container.get(mdnsBroadcasterProvider()));
        runTask(container.get(udpDiscoveryResponderProvider()));
    }
    ~RunningShell() {
        // A test that ended early still has to stop the server and close the database. A shutdown
        // that has already begun is not run again.
        if (!shutdown->hasStarted()) runTask(shutdown->run());
    }
    // Opens the file through a second database object, because the shutdown closes the shell's
    // own. The result is what really reached the file, not what an open connection holds.
    std::set<std::string> storedOrders() {
        db::AppDatabase reopened([f = dbFile] { return f; }, db::appSchemaHooks());
        auto list = [](db::Db& c) {
            std::set<std::string> ids;
            for (const Order& o : db::OrdersDao().listActive(c))
                ids.insert(o.id);
            return ids;
        };
        auto ids = runTask(reopened.run(list));
        runTask(reopened.close());
        return ids;
    }
};

}  // namespace

TEST(ServerShutdown, EveryCallerAwaitsTheOneRunThatStopsTheServer) {
    test::LogCapture log("server_shutdown");
    RunningShell shell;
    ASSERT_NE(shell.port, 0);
    // One announcement has to exist now, or the empty list at the end would prove nothing.
    ASSERT_EQ(shell.registrar->active().size(), 1u);
    EXPECT_EQ(runTask(shell.container.get(serverShutdownProvider())), shell.shutdown);

    // A QCoro task starts running when it is called, so both calls are made before either is
    // awaited. Awaiting the second one first shows that a later caller also waits for the run to
    // end.
    QCoro::Task<void> first = shell.shutdown->run();
    QCoro::Task<void> second = shell.shutdown->run();
    runTask(std::move(second));
    runTask(std::move(first));
    runTask(shell.shutdown->run());  // after the end: at once, nothing again

    // One run: each step announced once, in order, between the first and the last line.
    const auto info = log.messages(LogLevel::Info);
    // The order matters: the outbox is flushed before its drainer stops, the database closes after
    // the REST server, and the container that holds the parts goes last.
    const std::vector<std::string> steps{"stop mDNS",
                                         "pause drainer",
                                         "stop delta pull",
                                         "stop aggregator poll",
                                         "stop cloud WS",
                                         "stop dual-path receiver",
                                         "stop print dispatcher",
                                         "flush outbox",
                                         "stop drainer",
                                         "stop REST server",
                                         "stop fiscal",
                                         "close database",
                                         "dispose container"};
    // Fatal, because the loop below reads info by index. Thirteen steps and the two framing lines
    // make 15.
    ASSERT_EQ(info.size(), steps.size() + 2) << ::testing::PrintToString(info);
    EXPECT_EQ(info.front(), "graceful shutdown initiated");
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(info[i + 1], "shutdown step \"" + steps[i] + "\"");
    EXPECT_TRUE(std::regex_match(info.back(), std::regex("shutdown complete in \\d+ms")))
        << info.back();
    EXPECT_TRUE(log.messages(LogLevel::Warning).empty());

    EXPECT_TRUE(shell.registrar->active().empty()) << "still announced";
    // A new connection has to be refused, which shows that the port was really released.
    EXPECT_FALSE(HttpTestClient(shell.port).connected());
    EXPECT_TRUE(shell.database->isClosed());
    EXPECT_TRUE(shell.container.isDisposed());
}

// The provider has no default to fall back on. The error must name the missing call, so the exact
// text is compared.
TEST(ServerShutdown, ReadingTheRunnerBeforeItIsRegisteredFails) {
    ServiceContainer container;
    try {
        runTask(container.get(serverShutdownProvider()));
        FAIL() << "a runner that was never registered";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "serverShutdownProvider read before registerServerShutdown() was called");
    }
}

TEST(ServerShutdown, AWriteInFlightIsAnsweredOrNeverTaken) {
    RunningShell shell;
    test::WritingTerminals terminals(16);
    // Empty until the shutdown is started in the middle of the loop; it also tells the loop
    // whether that has happened.
    std::optional<QCoro::Task<void>> run;
    int inFlightAtStop = 0;

    QElapsedTimer clock;
    clock.start();
    // The time limit turns a shutdown that hangs into a failed assertion below instead of an
    // endless test.
    while (clock.elapsed() < 20000) {
        terminals.pass(shell.port);
        // Both conditions are needed: the container may be gone while a terminal still waits for
        // the end of its request.
        if (run && terminals.inFlight() == 0 && shell.container.isDisposed()) break;
        // Right after the terminals sent: their writes are on their way.
        if (!run && terminals.answered.size() >= 20) {
            // Counted before run() is called, because that call already begins the shutdown.
            inFlightAtStop = terminals.inFlight();
            run = shell.shutdown->run();
        }
        // Lets the event loop run. The server lives in this same thread and could neither answer
        // nor shut down without it.
        test::spinFor(1);
    }
    ASSERT_TRUE(shell.container.isDisposed()) << "the shutdown did not end";
    terminals.giveUp();

    EXPECT_EQ(terminals.statuses.size(), 1u) << "answers other than 201";
    // Without a write on its way at that moment, the comparison at the end would hold without
    // testing anything.
    EXPECT_GT(inFlightAtStop, 0) << "no write was in flight when the shutdown began";
    // Every committed write was answered, and every answered one was committed: a request the
    // closing server did not take left nothing behind.
    EXPECT_EQ(shell.storedOrders(), terminals.answered);
}
