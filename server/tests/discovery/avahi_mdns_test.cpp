// The mDNS announcement through the host's real Avahi registrar, each test in a network
// namespace of its own: with a daemon there, avahi-browse sees the LAN server's service and its
// TXT record until it is withdrawn; without one, registration fails at once and is retried.
#include "host/plugins/avahi_zeroconf_registrar.h"
#include "local_db/src/database/app_database.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/discovery_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config_keys.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_connectivity_monitor.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns_sandbox.h"
#include "tests/support/temp_dir.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sstream>

using namespace kelmor;
using namespace std::chrono_literals;

namespace {
// The first eight characters, 3f2a9c1e, are part of the service name the tests search for, while
// the TXT record carries the whole id. Changing this value means changing those literals too.
const char* kDeviceId = "3f2a9c1e-5b7d-4e11-9a3c-0d1e2f3a4b5c";

bool avahiInstalled() {
    return !QStandardPaths::findExecutable("avahi-daemon").isEmpty() &&
           !QStandardPaths::findExecutable("avahi-browse").isEmpty();
}

// The resolved entries avahi-browse lists for the service type, one line each.
std::vector<std::string> browse() {
    // The --terminate option makes avahi-browse exit once it has listed what it knows, and
    // --parsable gives one line per entry with fields split by semicolons. If it runs past 20
    // seconds it is killed, and whatever it had printed by then is still used.
    QProcess process;
    process.start("avahi-browse", {"--resolve", "--terminate", "--parsable", "_kelmor-pos._tcp"});
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
    }
    std::vector<std::string> lines;
    std::istringstream out(process.readAllStandardOutput().toStdString());
    for (std::string line; std::getline(out, line);) {
        // With --resolve, lines starting with "=" carry the host, port and TXT data; those
        // starting with "+" only say that a name appeared.
        if (line.starts_with("=")) lines.push_back(line);
    }
    return lines;
}

// Member order matters: the database path is taken from dir, so dir comes first and is destroyed
// last. Port "0" in the preferences lets the system pick a free port, so tests must ask for the
// real one.
struct AvahiShell {
    test::TempDir dir;
    std::shared_ptr<InMemoryPreferences> prefs =
        std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
            {config_keys::kHost, "127.0.0.1"}, {config_keys::kPort, "0"}});
    std::shared_ptr<db::AppDatabase> database = std::make_shared<db::AppDatabase>(
        [path = dir.file("kelmor_pos.db")] { return path; }, db::SchemaHooks{});
    ServiceContainer container;

    AvahiShell() {
        usePlatformStores(
            container, prefs,
            std::make_shared<InMemorySecureStorage>(
                std::map<std::string, std::string>{{config_keys::kDeviceId, kDeviceId}}));
        container.provide<db::AppDatabase>(databaseProvider(), database);
        DiscoveryPlatform platform;
        platform.registrar = std::make_shared<AvahiZeroconfRegistrar>();
        platform.monitor = std::make_shared<test::FakeConnectivityMonitor>();
        platform.udp.port = 0;
        useDiscoveryPlatform(container, std::move(platform));
    }
    // Withdraws the announcement first, then stops the server, and closes the database only after
    // the container has let go of its services. peek is used so that teardown does not build a
    // service the test never needed.
    ~AvahiShell() {
        if (auto b = container.peek(mdnsBroadcasterProvider())) test::runTask(b->stop());
        if (auto c = container.peek(restServerControllerProvider())) {
            if (auto s = c->takeServer()) test::runTask(s->stop());
        }
        container.dispose();
        if (!database->isClosed()) test::runTask(database->close());
    }
};
}  // namespace

TEST(AvahiMdns, BrowsingFindsTheServerUntilItIsWithdrawn) {
    if (!avahiInstalled()) GTEST_SKIP() << "avahi-daemon or avahi-browse is not installed";
    KELMOR_RUN_IN_NETNS_SANDBOX(true)

    test::LogCapture log("mdns");
    AvahiShell shell;
    // Has to be set before the warm-up, which builds the configuration from the preferences; the
    // TXT record checked below takes the branch from there.
    test::runTask(shell.prefs->setString(config_keys::kBranchId, "branch-7"));
    test::runTask(warmUpDiscovery(&shell.container), 30000);
    auto broadcaster = shell.container.peek(mdnsBroadcasterProvider());
    ASSERT_TRUE(broadcaster);
    // On failure the captured warnings are printed, as they hold the registrar's reason.
    ASSERT_TRUE(broadcaster->isRegistered())
        << testing::PrintToString(log.messages(LogLevel::Warning));
    const int port = broadcaster->port();
    ASSERT_EQ(port, shell.container.peek(restServerControllerProvider())->port());

    const auto found = browse();
    // avahi-browse can list the same service once per interface and protocol, so each matching
    // line is checked, and this flag catches the case where none matched.
    bool seen = false;
    for (const std::string& line : found) {
        if (line.find(";kelmor-pos-3f2a9c1e;_kelmor-pos._tcp;local;") == std::string::npos) {
            continue;
        }
        seen = true;
        SCOPED_TRACE(line);
        EXPECT_NE(line.find(";" + std::to_string(port) + ";"), std::string::npos);
        EXPECT_NE(line.find(std::string("\"deviceId=") + kDeviceId + "\""), std::string::npos);
        EXPECT_NE(line.find("\"branchId=branch-7\""), std::string::npos);
        EXPECT_NE(line.find("\"apiBase=/api/v1/pos\""), std::string::npos);
        // Compares positions in the line, which fixes the order of the TXT entries: device,
        // branch, API base.
        EXPECT_LT(line.find("\"deviceId="), line.find("\"branchId="));
        EXPECT_LT(line.find("\"branchId="), line.find("\"apiBase="));
    }
    EXPECT_TRUE(seen) << "avahi-browse listed:\n" << testing::PrintToString(found);

    // Withdrawn: gone from the daemon's view once the goodbye has gone round.
    test::runTask(broadcaster->stop(), 20000);
    auto listed = [] {
        for (const std::string& line : browse()) {
            if (line.find(";kelmor-pos-3f2a9c1e;") != std::string::npos) return true;
        }
        return false;
    };
    QDeadlineTimer deadline(20000);
    // Each round runs avahi-browse anew, with half a second between rounds. The deadline is looked
    // at only between runs, so a slow run can overshoot it. The check after the loop browses once
    // more, so leaving by the deadline is not yet a failure.
    while (listed() && !deadline.hasExpired())
        test::spinFor(500);
    EXPECT_FALSE(listed());
}

TEST(AvahiMdns, WithoutADaemonRegistrationFailsAndIsRetried) {
    KELMOR_RUN_IN_NETNS_SANDBOX(false)

    auto timers = std::make_shared<test::FakeTimerSource>();
    auto registrar = std::make_shared<AvahiZeroconfRegistrar>();
    test::LogCapture log("mdns");
    // Built directly, without the container or a LAN server: nothing listens on 28080 in this
    // test, the number is only what would be announced.
    auto broadcaster =
        std::make_shared<MdnsBroadcaster>(registrar, timers, kDeviceId, std::nullopt, 28080);
    test::runTask(broadcaster->start(), 30000);  // ends: no daemon is no reason to wait
    EXPECT_FALSE(broadcaster->isRegistered());
    // The retry waits on the fake timer source, so ten seconds pass at once. The attempt itself
    // goes through the real registrar and takes real time, which is why the next step spins.
    timers->advance(10s);
    ASSERT_TRUE(
        test::spinUntil([&] { return log.messages(LogLevel::Warning).size() == 2; }, 30000));
    // Two warnings are the first attempt and one retry, and both name the same delay of 10
    // seconds.
    for (const std::string& warning : log.messages(LogLevel::Warning))
        EXPECT_TRUE(warning.starts_with("mDNS register failed (retry in 10s): ")) << warning;
    test::runTask(broadcaster->stop());
}
