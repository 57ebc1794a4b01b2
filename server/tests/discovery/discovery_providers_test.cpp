// LAN discovery as services of the container, over the real LAN server on a loopback port:
// the warm-up's steps, a configuration reload, and the restart after a network change,
// successful and failing.
#include "server/bootstrap/discovery_providers.h"

#include "local_db/src/database/app_database.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/rest/http_server.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_connectivity_monitor.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/fake_zeroconf_registrar.h"
#include "tests/support/http_test_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gtest/gtest.h>

using namespace kelmor;
using namespace std::chrono_literals;

namespace {
const char* kProvidersDeviceId = "3f2a9c1e-5b7d-4e11-9a3c-0d1e2f3a4b5c";

// The container runs with the real LAN server and UDP responder, while the registrar, the
// connectivity monitor and the timers are fakes. The shell keeps its own pointers to the fakes, so
// a test can drive them and read what they were told. dir is declared before the database that
// takes its path from it.
struct DiscoveryShell {
    test::TempDir dir;
    std::shared_ptr<InMemoryPreferences> prefs =
        std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
            {config_keys::kHost, "127.0.0.1"}, {config_keys::kPort, "0"}});
    std::shared_ptr<db::AppDatabase> database = std::make_shared<db::AppDatabase>(
        [path = dir.file("kelmor_pos.db")] { return path; }, db::SchemaHooks{});
    std::shared_ptr<test::FakeZeroconfRegistrar> registrar =
        std::make_shared<test::FakeZeroconfRegistrar>();
    // Starts on wifi, so each list of networks the tests report differs from the one before it.
    std::shared_ptr<test::FakeConnectivityMonitor> monitor =
        std::make_shared<test::FakeConnectivityMonitor>(std::vector<std::string>{"wifi"});
    std::shared_ptr<test::FakeTimerSource> timers = std::make_shared<test::FakeTimerSource>();
    ServiceContainer container;

    DiscoveryShell() {
        usePlatformStores(
            container, prefs,
            std::make_shared<InMemorySecureStorage>(
                std::map<std::string, std::string>{{config_keys::kDeviceId, kProvidersDeviceId}}));
        container.provide<db::AppDatabase>(databaseProvider(), database);
        DiscoveryPlatform platform;
        platform.registrar = registrar;
        platform.monitor = monitor;
        platform.timers = timers;
        platform.udp.port = 0;
        platform.udp.localAddresses = [] { return std::vector<std::string>{"192.168.1.20"}; };
        useDiscoveryPlatform(container, std::move(platform));
    }
    // Stops what announces the server, then the server itself, and closes the database last, once
    // the container has dropped the services that use it. Services that were never built are
    // passed over.
    ~DiscoveryShell() {
        if (auto b = container.peek(mdnsBroadcasterProvider())) test::runTask(b->stop());
        if (auto c = container.peek(restServerControllerProvider())) {
            if (auto s = c->takeServer()) test::runTask(s->stop());
        }
        container.dispose();
        if (!database->isClosed()) test::runTask(database->close());
    }

    // Answers 0 while no controller has been built, so tests check for a value other than 0 before
    // using it.
    quint16 restPort() {
        auto c = container.peek(restServerControllerProvider());
        return c ? c->port() : 0;
    }
    // Looks the responder up afresh each time: after a rebuild this is another object, and in
    // between it can be null.
    std::shared_ptr<UdpDiscoveryResponder> responder() {
        return container.peek(udpDiscoveryResponderProvider());
    }
    // The one service the registrar announces now.
    std::optional<ZeroconfService> announced() const {
        // Two active services also give nothing, so a rebuild that left the old announcement
        // standing would fail the tests.
        if (registrar->active().size() != 1) return std::nullopt;
        return registrar->active().begin()->second;
    }
    // What a terminal on loopback hears back from the responder.
    std::string discover() {
        // An empty string stands for no responder, an unbound one, or no answer within three
        // seconds. The searches in the tests then find nothing and fail.
        auto r = responder();
        if (!r || !r->isBound()) return "";
        QUdpSocket terminal;
        terminal.bind(QHostAddress::LocalHost, 0);
        // The responder was configured with port 0, so the datagram has to go to the port it was
        // really given.
        terminal.writeDatagram("KELMOR-DISCOVER", QHostAddress::LocalHost, r->boundPort());
        test::spinUntil([&] { return terminal.hasPendingDatagrams(); }, 3000);
        return terminal.hasPendingDatagrams() ? terminal.receiveDatagram().data().toStdString()
                                              : "";
    }
    // Reports a new network and lets the debounce run out.
    void networkChanges(std::vector<std::string> kinds) {
        monitor->report(std::move(kinds));
        timers->advance(1500ms);
    }
};

// The closing quote belongs to the pattern: for port 808 it ends in :808", which does not match an
// answer offering port 8080.
std::string baseUrlPart(quint16 port) {
    return "\"baseUrl\":\"http://127.0.0.1:" + std::to_string(port) + "\"";
}
}  // namespace

TEST(DiscoveryProviders, TheWarmUpAnnouncesTheRunningServer) {
    DiscoveryShell shell;
    // Here the server is built before the warm-up; the tests that skip this step rely on the
    // discovery steps building it themselves.
    test::runTask(shell.container.get(restServerControllerProvider()));
    test::runTask(warmUpDiscovery(&shell.container));

    const quint16 port = shell.restPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(shell.announced());
    EXPECT_EQ(shell.announced()->port, port);
    EXPECT_EQ(shell.announced()->name, "kelmor-pos-3f2a9c1e");
    // The server is bound to loopback only, so that is the address offered.
    EXPECT_NE(shell.discover().find(baseUrlPart(port)), std::string::npos);
    // peek shows that the warm-up itself built the watcher; get would have built it on the spot
    // and hidden a missing step.
    auto watcher = shell.container.peek(networkChangeWatcherProvider());
    ASSERT_TRUE(watcher);
    EXPECT_TRUE(watcher->isWatching());
}

TEST(DiscoveryProviders, AFailedLanServerFailsEachDiscoveryStep) {
    // Holds the port for the whole test: being declared before the shell, it is also destroyed
    // after it.
    test::RestServerFixture holder;
    const quint16 taken = holder.start();
    test::LogCapture log("main");
    DiscoveryShell shell;
    test::runTask(shell.prefs->setString(config_keys::kPort, std::to_string(taken)));
    // The failures must not come out of this call; they are expected only as warnings in the log.
    test::runTask(warmUpDiscovery(&shell.container));
    const auto warnings = log.messages(LogLevel::Warning, "warm-up step ");
    // One warning for each step, in this order: the first failure must not keep the later steps
    // from being tried.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_TRUE(warnings[0].starts_with(
        "warm-up step \"mdnsBroadcaster\" failed (will be retried lazily by UI): "));
    EXPECT_TRUE(warnings[1].starts_with("warm-up step \"udpDiscoveryResponder\" failed"));
    EXPECT_TRUE(warnings[2].starts_with("warm-up step \"networkChangeWatcher\" failed"));
    EXPECT_TRUE(shell.registrar->active().empty());
}

TEST(DiscoveryProviders, AConfigurationReloadAnnouncesTheNewBranch) {
    DiscoveryShell shell;
    test::runTask(warmUpDiscovery(&shell.container));
    ASSERT_TRUE(shell.announced());
    // Holding the pointer keeps the replaced responder alive, so the test can see afterwards that
    // it gave up its socket. It also guarantees that a new responder cannot have the same address.
    const auto oldResponder = shell.responder();

    test::runTask(shell.prefs->setString(config_keys::kBranchId, "branch-7"));
    // The container has to be told that the configuration is stale; this is what sets off the
    // rebuild of the services made from it.
    shell.container.invalidate(serverConfigProvider());
    // The announcement and the responder are rebuilt separately, so the wait covers both. Three
    // TXT entries mean that the branch has joined the device id and the API base, and the null
    // checks cover the time when either is absent.
    ASSERT_TRUE(test::spinUntil([&] {
        auto a = shell.announced();
        return a && a->txt.size() == 3 && shell.responder() && shell.responder() != oldResponder;
    }));
    using Txt = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(shell.announced()->txt, (Txt{{"deviceId", kProvidersDeviceId},
                                           {"branchId", "branch-7"},
                                           {"apiBase", "/api/v1/pos"}}));
    EXPECT_EQ(shell.announced()->port, shell.restPort());
    EXPECT_NE(shell.discover().find("\"branchId\":\"branch-7\""), std::string::npos);
    EXPECT_FALSE(oldResponder->isBound());
    // The watcher is not built from the configuration.
    EXPECT_EQ(shell.registrar->unregisterCalls(), 1);
}

TEST(DiscoveryProviders, ANetworkChangeRestartsTheServerAndRebuildsDiscovery) {
    DiscoveryShell shell;
    test::runTask(warmUpDiscovery(&shell.container));
    // The state before the change is kept here, to tell afterwards which objects and ports were
    // replaced.
    const auto watcher = shell.container.peek(networkChangeWatcherProvider());
    const quint16 oldPort = shell.restPort();
    const auto oldResponder = shell.responder();
    // Capturing starts after the warm-up, so the messages below come from the restart alone.
    test::LogCapture log("network_change.provider");

    shell.networkChanges({"wifi", "ethernet"});
    // This message marks the end of the cycle; checking sooner could catch the services halfway
    // through their replacement.
    ASSERT_TRUE(test::spinUntil(
        [&] { return !log.messages(LogLevel::Info, "network restart cycle complete").empty(); }));
    // Port 0 in the configuration: the new server has a port of its own, which discovery offers.
    const quint16 newPort = shell.restPort();
    ASSERT_NE(newPort, 0);
    EXPECT_NE(newPort, oldPort);
    // The old server must really have let go of its port, not just been replaced in the container.
    EXPECT_FALSE(test::HttpTestClient(oldPort).connected());
    ASSERT_TRUE(shell.announced());
    EXPECT_EQ(shell.announced()->port, newPort);
    EXPECT_NE(shell.responder(), oldResponder);
    EXPECT_FALSE(oldResponder->isBound());
    EXPECT_NE(shell.discover().find(baseUrlPart(newPort)), std::string::npos);
    // The watcher has to survive the restart it set off, or later network changes would go
    // unnoticed.
    EXPECT_EQ(shell.container.peek(networkChangeWatcherProvider()), watcher);
    // The whole list is compared, so one reported change has to start exactly one cycle.
    EXPECT_EQ(log.messages(LogLevel::Info, "network changed"),
              std::vector<std::string>{"network changed — restarting REST + mDNS + UDP"});
}

TEST(DiscoveryProviders, AFailedServerRestartKeepsDiscoveryRunning) {
    DiscoveryShell shell;
    int builds = 0;
    // Has to be in place before the warm-up, whose build is the first and the only one to succeed.
    // From the second call on, the build throws as if the port were taken.
    shell.container.override<RestServerController>(
        restServerControllerProvider(),
        [&builds](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<RestServerController>> {
            if (++builds > 1) throw HttpBindError("Address already in use");
            co_return co_await RestServerController::build(scope);
        });
    test::runTask(warmUpDiscovery(&shell.container));
    const auto broadcaster = shell.container.peek(mdnsBroadcasterProvider());
    const auto responder = shell.responder();
    ASSERT_TRUE(broadcaster && responder);
    // Taken from the announcement before the change, as the value that must still be offered after
    // the failure.
    const int port = shell.announced()->port;
    test::LogCapture log("network_change.provider");

    shell.networkChanges({"ethernet"});
    ASSERT_TRUE(test::spinUntil(
        [&] { return !log.messages(LogLevel::Warning, "network restart failed: ").empty(); }));
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"network restart failed: Address already in use"});
    EXPECT_TRUE(log.messages(LogLevel::Info, "network restart cycle complete").empty());
    // Discovery was not taken down with the server.
    EXPECT_EQ(shell.container.peek(mdnsBroadcasterProvider()), broadcaster);
    EXPECT_TRUE(broadcaster->isRegistered());
    ASSERT_TRUE(shell.announced());
    EXPECT_EQ(shell.announced()->port, port);
    EXPECT_EQ(shell.responder(), responder);
    EXPECT_NE(shell.discover().find(baseUrlPart(static_cast<quint16>(port))), std::string::npos);

    // The watcher goes on: the next change runs a cycle of its own.
    shell.networkChanges({"wifi"});
    // The capture still holds the first failure, so the second cycle shows as a count of two.
    ASSERT_TRUE(test::spinUntil(
        [&] { return log.messages(LogLevel::Warning, "network restart failed: ").size() == 2; }));
    // One build by the warm-up and one for each of the two network changes: a failed restart is
    // not tried again on its own.
    EXPECT_EQ(builds, 3);
}
