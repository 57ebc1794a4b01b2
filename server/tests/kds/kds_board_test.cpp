// The kitchen board keeps decoded orders and encoded order wires between requests: every change
// to what a board shows must reach the next board of a monitor that already saw the old state,
// however it was written, and one monitor's answer must never leak into another's.
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/rooms_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/tests/kds/kds_server_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

namespace kelmor::test {
namespace {

std::optional<Json> boardOrder(const Answer& board, const std::string& id) {
    for (const Json& order : board.json["orders"])
        if (order["id"] == id) return order;
    return std::nullopt;
}

// A board shows the order's wire, the time-dependent keys left out.
Json stable(Json board) {
    board.erase("serverTime");
    board.erase("window");
    for (Json& order : board["orders"])
        order.erase("elapsedSeconds");
    return board;
}

struct Branch : KdsServer {
    Branch() {
        bind("p-hot", "hot");
        bind("p-cold", "cold");
        putTable(RestaurantTable{.id = "t-1",
                                 .deviceId = "server",
                                 .number = 7,
                                 .capacity = 4,
                                 .createdAt = now(),
                                 .updatedAt = now()});
        run([](db::Db& c) {
            db::UsersDao{}.upsert(c, User{.id = "w-1", .deviceId = "server", .name = "Aziza"});
        });
        put(liveOrder("o-table", OrderStatus::preparing,
                      {firedLine("a", "p-hot", 1), firedLine("b", "p-cold", 1)}, 60)
                .copyWith([](Order& o) {
                    o.tableId = "t-1";
                    o.waiterId = "w-1";
                }));
        OrderItem cooking = firedLine("c", "p-hot", 1);
        cooking.itemStatus = "COOKING";
        put(liveOrder("o-paid", OrderStatus::completed, {cooking}, 60));
        OrderItem ready = firedLine("r", "p-hot", 1);
        ready.itemStatus = "READY";
        ready.readyQuantity = 1;
        put(liveOrder("o-served", OrderStatus::completed, {ready}, 60));
        put(liveOrder("o-gone", OrderStatus::cancelled, {firedLine("g", "p-hot", 1)}, 60));
    }

    Answer board(const std::string& groups = "hot", const std::string& device = "kds-1") {
        Answer a = kds("GET", "/orders", groups, device);
        EXPECT_EQ(a.status, 200) << a.raw.body;
        return a;
    }

    // The board of a second server on the same file, whose caches have seen nothing.
    Answer coldBoard(const std::string& groups, const std::string& device) {
        RestServerFixture second;
        RestServerDeps deps = second.deps();
        deps.database = borrowed(temp.db());
        deps.eventBus = borrowed(bus);
        deps.profileCache = profiles;
        second.server = std::make_unique<RestServer>(std::move(deps));
        HttpTestClient client(second.start());
        return OrdersServer::decode(client.request("GET", "/api/v1/kds/orders?groupId=" + groups,
                                                   {{"X-Device-Id", device}}));
    }

    // Rewrites the stored text of the order in place, its version and every column kept, as no
    // write service would: only the text itself tells the board that it changed.
    void rewriteText(const std::string& id, const std::function<void(Order&)>& change) {
        Order order = stored(id);
        change(order);
        const std::string text = order.toJson().dump();
        run([id, text](db::Db& c) {
            c.execute("UPDATE orders SET raw_json = ?1 WHERE id = ?2", text, id);
        });
    }
};

TEST(KdsBoard, EveryChangeReachesTheNextBoardOfAMonitorThatSawTheOldOne) {
    struct Case {
        const char* what;
        std::function<void(Branch&)> change;
        std::function<void(const Answer&, const Answer& otherDevice)> check;
    };
    const Case cases[] = {
        {"item status through the kitchen route",
         [](Branch& s) {
             const Answer a = s.kds("PATCH", "/orders/o-table/items/a/status", "", "kds-1",
                                    R"({"status":"COOKING"})");
             ASSERT_EQ(a.status, 200) << a.raw.body;
         },
         [](const Answer& b, const Answer&) {
             const Json order = *boardOrder(b, "o-table");
             EXPECT_EQ(order["items"][0]["itemStatus"], "COOKING");
             EXPECT_EQ(order["version"], 2);
         }},
        {"stored text rewritten under the same version",
         [](Branch& s) { s.rewriteText("o-table", [](Order& o) { o.note = "no onions"; }); },
         [](const Answer& b, const Answer&) {
             EXPECT_EQ((*boardOrder(b, "o-table"))["notes"], "no onions");
         }},
        {"last unready line of a completed order made ready in place",
         [](Branch& s) {
             s.rewriteText("o-paid", [](Order& o) { o.items[0].itemStatus = "READY"; });
         },
         [](const Answer& b, const Answer&) { EXPECT_FALSE(boardOrder(b, "o-paid")); }},
        {"a completed order's line reopened",
         [](Branch& s) {
             Order o = s.stored("o-served");
             o.items[0].itemStatus = "COOKING";
             s.run([o](db::Db& c) { db::OrdersDao{}.upsert(c, o); });
         },
         [](const Answer& b, const Answer&) {
             const std::optional<Json> order = boardOrder(b, "o-served");
             ASSERT_TRUE(order);
             EXPECT_EQ((*order)["items"][0]["itemStatus"], "COOKING");
         }},
        {"a completed order's row given over to another order, its stamps unchanged and its id "
         "read in the same place",
         [](Branch& s) {
             Order other = s.stored("o-served");
             other.id = "o-served-2";
             other.items[0].itemStatus = "COOKING";
             const std::string text = other.toJson().dump();
             s.run([text](db::Db& c) {
                 c.execute(
                     "UPDATE orders SET id = 'o-served-2', raw_json = ?1 WHERE id = 'o-served'",
                     text);
             });
         },
         [](const Answer& b, const Answer&) {
             EXPECT_FALSE(boardOrder(b, "o-served"));
             const std::optional<Json> order = boardOrder(b, "o-served-2");
             ASSERT_TRUE(order);
             EXPECT_EQ((*order)["items"][0]["itemStatus"], "COOKING");
         }},
        {"stop acknowledged by this device only",
         [](Branch& s) { EXPECT_EQ(s.kds("PATCH", "/orders/o-gone/ack-stop", "").status, 200); },
         [](const Answer& b, const Answer& other) {
             EXPECT_FALSE(boardOrder(b, "o-gone"));
             EXPECT_TRUE(boardOrder(other, "o-gone"));
         }},
        {"a pending cancellation recorded, then acknowledged",
         [](Branch& s) {
             s.cancellation({.id = "can-1",
                             .orderId = "o-table",
                             .itemId = "gone",
                             .productId = "p-hot",
                             .productName = "Soup",
                             .quantity = 1});
             ASSERT_EQ((*boardOrder(s.board(), "o-table"))["cancellations"].size(), 1u);
             EXPECT_EQ(s.kds("PATCH", "/cancellations/can-1/ack", "").status, 200);
         },
         [](const Answer& b, const Answer&) {
             EXPECT_EQ((*boardOrder(b, "o-table"))["cancellations"].size(), 0u);
         }},
        {"product bound to the selected group", [](Branch& s) { s.bind("p-cold", "hot"); },
         [](const Answer& b, const Answer&) {
             const Json item = (*boardOrder(b, "o-table"))["items"][1];
             EXPECT_EQ(item["routing"], "mine");
             EXPECT_EQ(item["kdsGroupIds"], Json::parse(R"(["cold","hot"])"));
         }},
        {"the only selected binding removed",
         [](Branch& s) {
             s.run([](db::Db& c) { db::ProductKdsGroupsDao{}.removeBinding(c, "p-hot", "hot"); });
         },
         [](const Answer& b, const Answer&) { EXPECT_EQ(b.json["orders"].size(), 0u); }},
        {"table renumbered and its waiter renamed",
         [](Branch& s) {
             s.putTable(RestaurantTable{.id = "t-1",
                                        .deviceId = "server",
                                        .number = 8,
                                        .capacity = 4,
                                        .createdAt = s.now(),
                                        .updatedAt = s.now()});
             s.run([](db::Db& c) {
                 db::UsersDao{}.upsert(c, User{.id = "w-1", .deviceId = "server", .name = "Bek"});
             });
         },
         [](const Answer& b, const Answer&) {
             const Json order = *boardOrder(b, "o-table");
             EXPECT_EQ(order["tableNumber"], 8);
             EXPECT_EQ(order["waiterName"], "Bek");
         }},
        {"kitchen targets changed",
         [](Branch& s) {
             runTask(s.profiles->writeSettings(Json{{"kitchenTargetMinutesDineIn", 9}}));
         },
         [](const Answer& b, const Answer&) { EXPECT_EQ(b.json["targets"]["dineIn"], 9); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Branch s;
        // Both monitors have seen the board before the change, twice, so that every cache
        // holds the old state.
        for (int round = 0; round < 2; ++round) {
            s.board("hot", "kds-1");
            s.board("hot", "kds-2");
        }
        c.change(s);
        const Answer after = s.board("hot", "kds-1");
        const Answer other = s.board("hot", "kds-2");
        c.check(after, other);
        // What the warm caches answered is what a server that never saw a board answers.
        EXPECT_EQ(stable(after.json), stable(s.coldBoard("hot", "kds-1").json));
    }
}

// The names on a board are kept between boards until their table is written, through the
// server's own connection or by another one on the same file.
TEST(KdsBoard, PlaceAndTableNamesFollowWritesFromEitherConnection) {
    Branch s;
    const auto room = [](const std::string& name) {
        return Room{.id = "r-1", .name = name, .capacity = 20};
    };
    const auto tableNumbered = [&s](std::int64_t number) {
        return RestaurantTable{.id = "t-1",
                               .deviceId = "server",
                               .roomId = "r-1",
                               .number = number,
                               .capacity = 4,
                               .createdAt = s.now(),
                               .updatedAt = s.now()};
    };
    s.run([&](db::Db& c) { db::RoomsDao{}.upsertAll(c, {room("Hall")}); });
    s.putTable(tableNumbered(7));
    const auto shown = [&s] { return *boardOrder(s.board(), "o-table"); };
    EXPECT_EQ(shown()["placeName"], "Hall -> " + tableNumbered(7).placeName());
    EXPECT_EQ(shown()["placeName"], "Hall -> " + tableNumbered(7).placeName());

    s.run([&](db::Db& c) { db::RoomsDao{}.upsertAll(c, {room("Terrace")}); });
    EXPECT_EQ(shown()["placeName"], "Terrace -> " + tableNumbered(7).placeName());

    {
        // Another connection: the server's own sees no write of its own to these tables.
        std::unique_ptr<db::Db> other = db::Db::open(s.temp.path());
        other->executeScript("PRAGMA busy_timeout = 5000;");
        db::RoomsDao{}.upsertAll(*other, {room("Garden")});
        db::RestaurantTablesDao{}.upsert(*other, tableNumbered(9));
    }
    const Json after = shown();
    EXPECT_EQ(after["placeName"], "Garden -> " + tableNumbered(9).placeName());
    EXPECT_EQ(after["tableNumber"], 9);
    EXPECT_EQ(stable(s.board().json), stable(s.coldBoard("hot", "kds-1").json));
}

// More changed orders than one slice of the event loop encodes: the board still carries every
// one of them once, newest first, as a board of few orders does.
TEST(KdsBoard, ABoardOfManyChangedOrdersIsWhole) {
    KdsServer s;
    s.bind("p-hot", "hot");
    constexpr int kOrders = 130;
    s.run([&](db::Db& c) {
        for (int n = 0; n < kOrders; ++n) {
            db::OrdersDao{}.insertNew(c, liveOrder("o-" + std::to_string(1000 + n),
                                                   OrderStatus::preparing,
                                                   {firedLine("l", "p-hot", 1)}, 600 - n));
        }
    });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Answer board = s.kds("GET", "/orders", "hot");
        ASSERT_EQ(board.status, 200) << board.raw.body;
        const Json& orders = board.json["orders"];
        ASSERT_EQ(orders.size(), static_cast<std::size_t>(kOrders));
        for (int n = 0; n < kOrders; ++n)
            EXPECT_EQ(orders[n]["id"], "o-" + std::to_string(1000 + kOrders - 1 - n));
        // Every order changes before the second board.
        s.run([&](db::Db& c) {
            for (int n = 0; n < kOrders; ++n) {
                const std::string id = "o-" + std::to_string(1000 + n);
                Order order = *db::OrdersDao{}.findById(c, id);
                order.note = "round " + std::to_string(round + 1);
                db::OrdersDao{}.upsert(c, order);
            }
        });
    }
    EXPECT_EQ(s.kds("GET", "/orders", "hot").json["orders"][0]["notes"], "round 2");
}

// Monitors with windows of different widths share what the board keeps of the completed orders:
// a narrow board in between never hides from a wide one what changed before the narrow window.
TEST(KdsBoard, BoardsOfOtherWindowsSeeTheCompletedOrdersOfTheirOwn) {
    KdsServer s;
    s.bind("p-hot", "hot");
    const auto completed = [](const std::string& id, const char* status, std::int64_t ageSeconds) {
        OrderItem line = firedLine("l", "p-hot", 1);
        line.itemStatus = status;
        return liveOrder(id, OrderStatus::completed, {line}, ageSeconds);
    };
    s.put(completed("o-recent", "COOKING", 600));
    s.put(completed("o-old", "COOKING", 3 * 3600));
    s.put(completed("o-old-served", "READY", 3 * 3600));
    const auto shown = [&s](int hours) {
        const Answer board = s.kds("GET", "/orders?maxAgeHours=" + std::to_string(hours), "hot");
        EXPECT_EQ(board.status, 200) << board.raw.body;
        std::set<std::string> ids;
        for (const Json& order : board.json["orders"])
            ids.insert(order["id"].get<std::string>());
        return ids;
    };
    using Ids = std::set<std::string>;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(shown(12), (Ids{"o-recent", "o-old"}));
        EXPECT_EQ(shown(1), (Ids{"o-recent"}));
    }
    // Both older orders change their lines the other way, keeping their update time.
    for (const auto& [id, status] : {std::pair{"o-old", "READY"}, {"o-old-served", "COOKING"}}) {
        Order order = s.stored(id);
        order.items[0].itemStatus = status;
        s.run([order](db::Db& c) { db::OrdersDao{}.upsert(c, order); });
    }
    EXPECT_EQ(shown(1), (Ids{"o-recent"}));
    EXPECT_EQ(shown(12), (Ids{"o-recent", "o-old-served"}));
    EXPECT_EQ(shown(1), (Ids{"o-recent"}));
    EXPECT_EQ(shown(12), (Ids{"o-recent", "o-old-served"}));
}

// Monitors of other groups share what the board keeps; each sees its own routing.
TEST(KdsBoard, EachSelectionSeesItsOwnRouting) {
    Branch s;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const auto& [groups, hot, cold] :
             {std::tuple{"hot", "mine", "other"}, std::tuple{"cold", "other", "mine"},
              std::tuple{"hot,cold", "mine", "mine"}}) {
            SCOPED_TRACE(groups);
            const Json items = (*boardOrder(s.board(groups), "o-table"))["items"];
            EXPECT_EQ(items[0]["routing"], hot);
            EXPECT_EQ(items[1]["routing"], cold);
        }
    }
}

// The encoded wire of an unchanged order is reused; its time since firing is not.
TEST(KdsBoard, ElapsedTimeMovesWhileTheOrderStaysAsItWas) {
    Branch s;
    const Answer first = s.board();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const Answer second = s.board();
    const Json before = *boardOrder(first, "o-table");
    const Json after = *boardOrder(second, "o-table");
    EXPECT_GE(after["elapsedSeconds"].get<int>(), before["elapsedSeconds"].get<int>() + 1);
    EXPECT_EQ(after["firedAt"], before["firedAt"]);
}

}  // namespace
}  // namespace kelmor::test
