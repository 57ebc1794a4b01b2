// The Linux connectivity monitor: which interfaces count as which kind, and, in a network
// namespace of its own, the kernel's reports of links and addresses coming and going.
#include "host/plugins/linux_connectivity_monitor.h"

#include "tests/support/event_loop.h"
#include "tests/support/netns_sandbox.h"

#include <QProcess>

#include <gtest/gtest.h>

using namespace kelmor;
using Kinds = std::vector<std::string>;

namespace {
// An interface that counts: up, with a routable address, and not wireless unless asked. A test
// then changes just the one fact it is about.
InterfaceFacts iface(const char* name, QNetworkInterface::InterfaceType type,
                     bool wireless = false) {
    InterfaceFacts f;
    f.name = name;
    f.type = type;
    f.up = true;
    f.wireless = wireless;
    f.routableAddress = true;
    return f;
}

// Runs the ip tool without a shell and waits up to ten seconds. The ASSERT macros need a function
// returning void and leave only this helper, so the calling test goes on after a failed command.
void ip(const QStringList& args) {
    QProcess process;
    process.start("ip", args);
    ASSERT_TRUE(process.waitForFinished(10000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}
}  // namespace

TEST(ConnectionKinds, CountsTheInterfacesThatCarryTraffic) {
    using T = QNetworkInterface;
    InterfaceFacts down = iface("eth1", T::Ethernet);
    down.up = false;
    // Still up and with a routable address, so only its being a loopback keeps it from counting.
    InterfaceFacts loopback = iface("lo", T::Loopback);
    loopback.loopback = true;
    InterfaceFacts linkLocalOnly = iface("eth2", T::Ethernet);
    linkLocalOnly.routableAddress = false;
    struct Case {
        const char* what;
        std::vector<InterfaceFacts> interfaces;
        Kinds kinds;
    };
    // The type alone does not decide: wlp2s0 is Ethernet but flagged wireless, and wwan0 differs
    // from eth0 only by name. In the mixed case five interfaces give three kinds: eth1 repeats
    // "ethernet", and tun0 and ppp0 are both "vpn".
    const Case cases[] = {
        {"nothing", {}, {"none"}},
        {"down, loopback and link-local only count for nothing",
         {down, loopback, linkLocalOnly},
         {"none"}},
        {"cable", {iface("eth0", T::Ethernet)}, {"ethernet"}},
        {"a wireless card that reports itself as Ethernet",
         {iface("wlp2s0", T::Ethernet, true)},
         {"wifi"}},
        {"each kind once, in interface order",
         {iface("wlan0", T::Ieee80211), iface("eth0", T::Ethernet), iface("tun0", T::Virtual),
          iface("eth1", T::Ethernet), iface("ppp0", T::Ppp)},
         {"wifi", "ethernet", "vpn"}},
        {"a modem", {iface("wwan0", T::Ethernet)}, {"mobile"}},
        {"anything else", {iface("can0", T::CanBus)}, {"other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(connectionKinds(c.interfaces), c.kinds);
    }
}

TEST(LinuxConnectivityMonitor, ChecksTheMachineNow) {
    LinuxConnectivityMonitor monitor;
    const Kinds kinds = test::runTask(monitor.check());
    // A machine without a network gives "none", not an empty list.
    EXPECT_FALSE(kinds.empty());
    // Reads the interfaces a second time, so the two agree as long as the network does not change
    // in between.
    EXPECT_EQ(kinds, connectionKinds(machineInterfaces()));
}

TEST(LinuxConnectivityMonitor, ReportsLinksAndAddressesComingAndGoing) {
    KELMOR_RUN_IN_NETNS_SANDBOX(false)

    // The sandbox has kelmor0 with a link-local address only, and kelmor1 with none.
    LinuxConnectivityMonitor monitor;
    EXPECT_EQ(test::runTask(monitor.check()), Kinds{"none"});
    std::vector<Kinds> reports;
    // Subscribing adds no report by itself: the first one counted below comes from the address
    // added afterwards.
    const auto id = monitor.subscribe([&](const Kinds& kinds) { reports.push_back(kinds); },
                                      [](const std::string&) {});
    EXPECT_TRUE(monitor.followsKernelReports());

    ip({"addr", "add", "10.77.0.1/24", "dev", "kelmor1"});
    // Keeps the event loop running while it waits, since the reports are delivered through it.
    ASSERT_TRUE(test::spinUntil([&] { return reports.size() == 1; }));
    EXPECT_EQ(reports.back(), Kinds{"ethernet"});

    ip({"link", "set", "kelmor1", "down"});
    ASSERT_TRUE(test::spinUntil([&] { return reports.size() == 2; }));
    EXPECT_EQ(reports.back(), Kinds{"none"});

    // An IPv4 address stays on a link that goes down, so bringing kelmor1 up again would be a
    // change worth reporting. The missing report is therefore due to the unsubscribing.
    monitor.unsubscribe(id);
    ip({"link", "set", "kelmor1", "up"});
    // Silence cannot be waited for, so the loop runs for a fixed time in which a stray report
    // could arrive.
    test::spinFor(300);
    EXPECT_EQ(reports.size(), 2u);
}
