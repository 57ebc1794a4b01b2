// The live terminal connections and their change notices.
#include "server/core/services/connection_registry.h"

#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace kelmor;

namespace {
// Both timestamps take the same instant, and the default is evaluated afresh at every call, so two
// devices made without `at` may differ slightly in time. The fixed role and address reappear in
// the expected JSON below.
ClientConnection device(const std::string& id, DateTime at = DateTime::now()) {
    ClientConnection c;
    c.deviceId = id;
    c.role = "pos";
    c.remoteAddress = "10.0.0.5";
    c.connectedAt = at;
    c.lastSeenAt = at;
    return c;
}
}  // namespace

TEST(ConnectionRegistry, KeepsOneEntryPerDeviceAndAnnouncesChanges) {
    ConnectionRegistry registry;
    std::vector<std::vector<std::string>> notices;
    QObject::connect(&registry, &ConnectionRegistry::changed,
                     [&](const std::vector<ClientConnection>& all) {
                         std::vector<std::string> ids;
                         for (const auto& c : all)
                             ids.push_back(c.deviceId);
                         notices.push_back(ids);
                     });
    registry.registerConnection(device("a"));
    registry.registerConnection(device("b"));
    EXPECT_TRUE(notices.empty());  // delivered later, from the event loop
    const DateTime later = DateTime::now().addSeconds(5);
    registry.registerConnection(device("a", later));  // reconnect replaces, moves to the end
    // Neither removing an unknown device nor touching a known one produces a notice, so the four
    // expected below come from registering a, b and a again, then removing b.
    registry.unregister("nobody");
    registry.touch("b");
    registry.unregister("b");
    ASSERT_TRUE(test::spinUntil([&] { return notices.size() == 4; }));
    // Keeps the event loop running a little longer, so that an unwanted fifth notice would arrive
    // before the comparison.
    test::spinFor(20);
    // Each notice carries the list as it stood at its own change, not at delivery: the first still
    // shows only "a".
    EXPECT_EQ(notices,
              (std::vector<std::vector<std::string>>{{"a"}, {"a", "b"}, {"b", "a"}, {"a"}}));
    ASSERT_EQ(registry.count(), 1);
    EXPECT_EQ(registry.all()[0].connectedAt, later);

    // After dispose a registration announces nothing, so the count stays at four.
    registry.dispose();
    registry.registerConnection(device("c"));
    test::spinFor(20);
    EXPECT_EQ(notices.size(), 4u);
}

TEST(ConnectionRegistry, WritesConnectionsAsJson) {
    ClientConnection c = device("k1", dateTimeFromFields({2024, 3, 9, 8, 5, 7, 123456, 0}, false));
    c.employeeName = "Aziza";
    // Comparing the dumped text also pins the key order, the zero padding, the microseconds and
    // the empty array written for no subscriptions.
    EXPECT_EQ(
        c.toJson().dump(),
        R"({"deviceId":"k1","role":"pos","remoteAddress":"10.0.0.5","employeeName":"Aziza",)"
        R"("connectedAt":"2024-03-09T08:05:07.123456","lastSeenAt":"2024-03-09T08:05:07.123456",)"
        R"("subscribedEvents":[]})");
}
