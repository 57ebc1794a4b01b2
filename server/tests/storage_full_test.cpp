// A database that cannot grow, over the real LAN server: terminals get 507 "storage full"
// instead of an internal error, the health answer says so, nothing is logged as a failure of
// the server, and writes go through again once there is room, without a restart.
#include "server/tests/every_log_line.h"
#include "server/tests/orders/orders_server_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmor::test {
namespace {

std::int64_t pageCount(OrdersServer& s) {
    return s.run([](db::Db& c) {
        db::Statement st = c.query("PRAGMA page_count");
        st.step();
        return st.int64At(0);
    });
}

void limitPages(OrdersServer& s, std::int64_t pages) {
    s.run([pages](db::Db& c) { c.execute("PRAGMA max_page_count = " + std::to_string(pages)); });
}

TEST(StorageFull, WritesAreAnswered507UntilThereIsRoomAgain) {
    OrdersServer s;
    EveryLogLine log;
    limitPages(s, pageCount(s));
    const std::string bigNote(200000, 'n');
    const auto create = [&] {
        return s.call("POST", OrdersServer::orders(), {{"X-Device-Id", "pos-1"}},
                      Json{{"status", "confirmed"}, {"note", bigNote}}.dump());
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Answer refused = create();
        EXPECT_EQ(refused.status, 507) << refused.raw.body;
        EXPECT_EQ(refused.raw.header("content-type"), "application/problem+json");
        EXPECT_EQ(refused.json["title"], "Insufficient Storage");
        EXPECT_EQ(refused.detail(), "storage full");
    }
    const Answer degraded = s.call("GET", "/health");
    EXPECT_EQ(degraded.status, 200);
    EXPECT_EQ(degraded.json["status"], "degraded");
    EXPECT_EQ(degraded.json["database"], "storage full");
    EXPECT_EQ(log.linesWith("WARNING app_database: The disk is full").size(), 1u);
    EXPECT_TRUE(log.linesWith("] SEVERE ").empty()) << log.linesWith("] SEVERE ").front();

    limitPages(s, 1000000);
    const Answer stored = create();
    EXPECT_EQ(stored.status, 201) << stored.raw.body;
    const Answer healthy = s.call("GET", "/health");
    EXPECT_EQ(healthy.json["status"], "ok");
    EXPECT_FALSE(healthy.json.contains("database"));
}

}  // namespace
}  // namespace kelmor::test
