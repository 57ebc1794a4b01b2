/*
 * Runs OrdersDao against temporary databases of the full schema and compares what it returns with
 * both the stored columns and the JSON text in raw_json. An order's content is decoded from the
 * text, while its two cloud marks come from columns that ordinary writes leave alone, so many
 * checks look at both places. Tests mostly seed through upsert and then set up by plain SQL what a
 * record cannot carry, such as the deleted flag; that order matters, because a later upsert clears
 * the flag. The last part compares the work of the lists on a short and a long history.
 */
#include "local_db/src/dao/orders_dao.h"

#include "core/utils/decoding_error.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/dao/version_conflict.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/tables/orders_table.h"
#include "local_db/src/tables/payments_table.h"
#include "local_db/tests/dao_test_support.h"
#include "tests/support/event_loop.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_database.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::localAt;
using test::TempDatabase;

// Made without a clock argument; the test that checks a time stamped by the DAO builds its own
// with a FixedClock.
const OrdersDao ordersDao;

// A whole second, because the time columns drop fractions: this value is the same in the record
// and in its row.
const DateTime kOrderNoon = localAt(2024, 5, 1, 12);

// Gives a consistent starting order: one line of 2 at 50, so 100 in all. The tweak runs last and
// may change what it likes, but nothing is computed again: with total set to 5 the line still says
// 100.
Order makeOrder(const std::string& id, const std::function<void(Order&)>& tweak = {}) {
    Order o{
        .id = id,
        .deviceId = "dev-1",
        .orderType = OrderType::dineIn,
        .status = OrderStatus::confirmed,
        .items = {OrderItem{.id = id + "-l1",
                            .productId = "p1",
                            .productName = "Plov",
                            .unitPrice = 50.0,
                            .quantity = 2,
                            .totalPrice = 100.0}},
        .createdAt = kOrderNoon,
        .updatedAt = kOrderNoon,
        .total = 100.0,
    };
    // The default argument is an empty function, and calling an empty std::function throws.
    if (tweak) tweak(o);
    return o;
}

// Keeps the order of the list, so it also serves the checks on sorting.
std::vector<std::string> idsOf(const std::vector<Order>& orders) {
    std::vector<std::string> ids;
    for (const Order& o : orders)
        ids.push_back(o.id);
    return ids;
}

// For lists whose order is not part of what is checked. It takes a copy, so the caller's list
// stays as it was.
std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A whole database of the current schema, indexes included.
class OrdersDatabase : public TempDatabase {
public:
    OrdersDatabase() : TempDatabase(appSchemaHooks()) {}

    // Goes through upsert, so a new row gets version 0, where insertNew gives 1. On a row already
    // there it keeps the cloud columns and clears the deleted flag.
    void seed(const std::vector<Order>& orders) {
        run([orders](Db& c) {
            for (const Order& o : orders)
                ordersDao.upsert(c, o);
        });
    }
    // An order whose table-managed columns all hold something: the given version, cloud_lsn 42,
    // reconciled_at 1000 and the deleted flag.
    void seedWithOwnColumns(const std::string& id, std::int64_t version) {
        // Has to come before the UPDATE: upsert does not take the cloud marks from a record and
        // would clear the flag again.
        seed({makeOrder(id)});
        run([id, version](Db& c) {
            c.execute("UPDATE orders SET version = ?, cloud_lsn = 42, reconciled_at = 1000, "
                      "deleted = 1 WHERE id = ?",
                      version, id);
        });
    }
    // Gives the columns as stored, for deleted rows too. A missing id throws, so a check cannot go
    // on with an empty row.
    OrderRow row(const std::string& id) {
        return run([id](Db& c) {
            auto row = OrdersTable::findByKey(c, id);
            if (!row) throw std::runtime_error("no row " + id);
            return *row;
        });
    }
    // Goes past the DAO, so the version and raw_json stay as they are unless the statement names
    // them.
    void sql(const std::string& text) {
        run([text](Db& c) { c.execute(text); });
    }
    // Writes the payment row directly and leaves the order alone. The payment has a session of its
    // own, which may differ from the order's. Its JSON is an empty object, so the reports can get
    // amounts and sessions from the columns alone.
    void addPayment(const std::string& id, const std::string& orderId,
                    const std::optional<std::string>& sessionId, double amount,
                    bool deleted = false) {
        PaymentsCompanion payment = PaymentsCompanion::insert({.id = id,
                                                               .deviceId = "dev-1",
                                                               .orderId = orderId,
                                                               .cashierSessionId = sessionId,
                                                               .method = "cash",
                                                               .amount = amount,
                                                               .createdAt = kOrderNoon,
                                                               .deleted = deleted,
                                                               .rawJson = "{}"});
        run([payment](Db& c) { PaymentsTable::insert(c, payment); });
    }
};

// ---- one order ---------------------------------------------------------------------------

TEST(OrdersDao, FindByIdAndVersionIgnoreDeletedFlag) {
    OrdersDatabase db;
    db.seed({makeOrder("o1")});
    db.sql("UPDATE orders SET deleted = 1, version = 7 WHERE id = 'o1'");

    // The result equals the seeded order although the row now has the flag and version 7: neither
    // of the two is part of the record.
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.findById(c, "o1"); }), makeOrder("o1"));
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.currentVersion(c, "o1"); }), 7);
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.findById(c, "nope"); }), std::nullopt);
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.currentVersion(c, "nope"); }), std::nullopt);
    // The lists do respect the flag: the row that findById has just returned is not among the
    // active orders.
    EXPECT_TRUE(db.run([](Db& c) { return ordersDao.listActive(c); }).empty());
}

// A read by id after the stored text changed by any path (another connection, a plain UPDATE,
// a text that no longer decodes) gives what the text now says, never an earlier decoding.
TEST(OrdersDao, FindByIdFollowsEveryChangeOfTheStoredText) {
    OrdersDatabase db;
    db.seed({makeOrder("o1")});
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.findById(c, "o1"); }), makeOrder("o1"));

    // Changes the text behind the DAO's back. A decoding remembered under the id alone would be
    // out of date after this.
    const auto storeText = [&db](std::string text) {
        db.run(
            [text](Db& c) { c.execute("UPDATE orders SET raw_json = ? WHERE id = 'o1'", text); });
    };
    const Order renamed = makeOrder("o1", [](Order& o) { o.items[0].productName = "Lagman"; });
    storeText(encodeRecord(renamed));
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.findById(c, "o1"); }), renamed);

    // The text stays the same here and just the column changes, so a decoding reused for an equal
    // text must still take the cloud number from the row.
    db.sql("UPDATE orders SET cloud_lsn = 42 WHERE id = 'o1'");
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.findById(c, "o1"); })->cloudLsn, 42);

    // Broken off after the first key, so it is not valid JSON. The read has to fail and must not
    // fall back on the order decoded before.
    storeText("{\"id\":");
    EXPECT_THROW(db.run([](Db& c) { return ordersDao.findById(c, "o1"); }), DecodingError);

    // The text is the first one again, but the column still holds 42, so the order differs from
    // the first read in that one field.
    storeText(encodeRecord(makeOrder("o1")));
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.findById(c, "o1"); }),
              makeOrder("o1", [](Order& o) { o.cloudLsn = 42; }));
}

// An order is read back after its own write without being decoded again; what the read gives
// must still be exactly what the stored text says, for every kind of value an order holds.
TEST(OrdersDao, OrderReadAfterItsWriteIsWhatItsStoredTextSays) {
    // Values that a trip through text could change. The number in the last case is 2^53 + 1, which
    // a double cannot hold: passed through one, it would come back as a neighbour.
    const std::vector<std::pair<const char*, std::function<void(Order&)>>> cases = {
        {"plain", {}},
        {"fractions and times to the microsecond",
         [](Order& o) {
             // The sum is 0.30000000000000004 as a double and needs 17 significant digits to come
             // back the same; a shorter form would read as a different number.
             o.items[0].weight = 0.1 + 0.2;
             o.items[0].unitPrice = 1.0 / 3.0;
             o.serviceCharge = 1e21;
             o.discount = -0.0;
             o.updatedAt = kOrderNoon.addMicros(123457);
             o.syncedAt = localAt(2024, 5, 1, 12, 5, 0, 700001);
         }},
        {"text of every kind",
         [](Order& o) {
             o.customerName = "Дилноза «to'y» \"VIP\"\n";
             // An empty text and no text are different values and must not become one another:
             // note holds an empty string, label nothing.
             o.note = "";
             o.label = std::nullopt;
             o.items[0].note = "no onion\tplease";
         }},
        {"cloud marks", [](Order& o) { o.cloudLsn = 9007199254740993; }},
    };
    for (const auto& [name, tweak] : cases) {
        SCOPED_TRACE(name);
        OrdersDatabase db;
        const Order first = makeOrder("o1", tweak);
        db.run([first](Db& c) { ordersDao.insertNew(c, first); });
        const auto readBack = [&db] {
            return db.run([](Db& c) { return ordersDao.findById(c, "o1"); });
        };
        // The reference for the read: the text decoded afresh, with both cloud marks then taken
        // from their columns, whatever the text says about them.
        const auto storedText = [&db] {
            OrderRow row = db.row("o1");
            Order order = decodeRecord<Order>(row.rawJson);
            order.cloudLsn = row.cloudLsn;
            order.reconciledAt = row.reconciledAt;
            return order;
        };
        EXPECT_EQ(readBack(), storedText());
        const Order second = first.copyWith([](Order& o) {
            o.status = OrderStatus::completed;
            o.items[0].quantity = 3;
        });
        // The 1 is the version that insertNew gave the row; another number would end in a
        // VersionConflict.
        db.run([second](Db& c) { ordersDao.updateWithVersion(c, 1, second); });
        EXPECT_EQ(readBack(), storedText());
        // The two sides would also agree if the update had reached neither of them, so the new
        // status is checked against a fixed value.
        EXPECT_EQ(readBack()->status, OrderStatus::completed);
    }
}

TEST(OrdersDao, RowColumnsFollowTheRecord) {
    OrdersDatabase db;
    const Order o = makeOrder("o1", [](Order& o) {
        o.orderType = OrderType::takeaway;
        o.source = OrderSource::yandexEats;
        o.status = OrderStatus::paymentWaiting;
        o.tableId = "t5";
        o.customerPhone = "+998901234567";
        o.cashierSessionId = "s1";
        o.discount = 12.5;
        o.syncedAt = localAt(2024, 5, 1, 12, 5, 0, 700000);
    });
    db.seed({o});
    const OrderRow row = db.row("o1");
    // The enum columns hold the names of the enum values as text, which is also how the plain SQL
    // in these tests writes statuses.
    EXPECT_EQ(row.orderType, "takeaway");
    EXPECT_EQ(row.source, "yandexEats");
    EXPECT_EQ(row.status, "paymentWaiting");
    EXPECT_EQ(row.tableId, "t5");
    EXPECT_EQ(row.customerPhone, "+998901234567");
    EXPECT_EQ(row.cashierSessionId, "s1");
    EXPECT_EQ(row.total, 100.0);
    EXPECT_EQ(row.discount, 12.5);
    // Compared in whole seconds, so the 0.7 s may be missing from the column. The fraction has to
    // survive in the JSON, which the last check compares in full.
    EXPECT_EQ(row.syncedAt->epochSeconds(), o.syncedAt->epochSeconds());
    EXPECT_EQ(decodeRecord<Order>(row.rawJson), o);
}

// ---- writes ------------------------------------------------------------------------------

TEST(OrdersDao, InsertNew) {
    OrdersDatabase db;
    // The returned version is also the stored one: a caller can hand it straight to
    // updateWithVersion.
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.insertNew(c, makeOrder("X")); }), 1);
    EXPECT_EQ(db.row("X").version, 1);

    // Differs from the stored order in its total, so an overwrite would show: the row must still
    // say 100 and not 5.
    const Order other = makeOrder("X", [](Order& o) { o.total = 5.0; });
    try {
        db.run([other](Db& c) { return ordersDao.insertNew(c, other); });
        // FAIL records the failure and returns from the test without throwing, so the handler
        // below does not take it for the expected error.
        FAIL() << "a second insert of X was accepted";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "Order X already exists");
    }
    EXPECT_EQ(db.row("X").total, 100.0);
}

TEST(OrdersDao, UpdateWithVersion) {
    // A case with a result must succeed and has no error text. One without a result must throw the
    // given text and leave the row as it was.
    struct Case {
        const char* name;
        std::string id;
        std::int64_t expected;
        std::optional<std::int64_t> result;
        const char* error;
    };
    const Case cases[] = {
        {"stored version", "X", 3, 4, nullptr},
        {"stale version", "X", 2, {}, "VersionConflict(order:X, expected=2, actual=3)"},
        {"newer than stored", "X", 4, {}, "VersionConflict(order:X, expected=4, actual=3)"},
        {"missing order", "Y", 3, {}, "Order Y not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrdersDatabase db;
        // Version 3 with the table's own columns filled, so that a write touching one of them by
        // mistake changes a visible value.
        db.seedWithOwnColumns("X", 3);
        const OrderRow before = db.row("X");
        const Order changed = makeOrder(c.id, [](Order& o) {
            o.status = OrderStatus::ready;
            o.total = 250.0;
        });

        if (c.result) {
            // The expected 3 equals the stored 3, so the update goes through, and both the
            // returned and the stored version are 4.
            EXPECT_EQ(
                db.run([&](Db& x) { return ordersDao.updateWithVersion(x, c.expected, changed); }),
                *c.result);
            const OrderRow after = db.row("X");
            EXPECT_EQ(after.version, *c.result);
            EXPECT_EQ(after.status, "ready");
            EXPECT_EQ(after.total, 250.0);
            // The table's own columns are not the record's to change.
            EXPECT_EQ(after.cloudLsn, 42);
            EXPECT_EQ(after.reconciledAt->epochSeconds(), 1000);
            // An update by version accepts a deleted order and leaves it deleted, whereas upsert
            // brings it back.
            EXPECT_TRUE(after.deleted);
            continue;
        }
        try {
            db.run([&](Db& x) { return ordersDao.updateWithVersion(x, c.expected, changed); });
            ADD_FAILURE() << "no error";
        } catch (const VersionConflict& e) {
            // The conflict names both versions, so a caller can tell a stale copy from one ahead
            // of the row. For the missing order there is no stored version to name, and it ends in
            // the other handler.
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_EQ(e.entity(), "order");
            EXPECT_EQ(e.id(), "X");
            EXPECT_EQ(e.expected(), c.expected);
            EXPECT_EQ(e.actual(), 3);
        } catch (const StateError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // A refused update must not write in part: the whole row is compared, the JSON and the
        // cloud columns included.
        EXPECT_EQ(db.row("X"), before);
    }
}

TEST(OrdersDao, UpsertNewOrderLeavesCloudColumnsEmpty) {
    OrdersDatabase db;
    const Order o = makeOrder("o1", [](Order& o) {
        o.cloudLsn = 17;
        o.reconciledAt = kOrderNoon;
    });
    db.seed({o});
    const OrderRow row = db.row("o1");
    // One below what insertNew gives, so a row made by upsert can be told from it by its version
    // until it is changed.
    EXPECT_EQ(row.version, 0);
    EXPECT_EQ(row.cloudLsn, std::nullopt);
    EXPECT_EQ(row.reconciledAt, std::nullopt);
    const Order back = *db.run([](Db& c) { return ordersDao.findById(c, "o1"); });
    EXPECT_EQ(back.cloudLsn, std::nullopt);  // the JSON's 17 is not the cloud's word
    EXPECT_EQ(back.reconciledAt, std::nullopt);
}

TEST(OrdersDao, UpsertExistingOrder) {
    // write turns the stored order into the one to be saved, and version is what the row must hold
    // afterwards: 5 when the content is the same, 6 when it differs.
    struct Case {
        const char* name;
        std::function<Order(const Order& stored)> write;
        std::int64_t version;
    };
    const Case cases[] = {
        {"same record again", [](const Order& s) { return s; }, 5},
        // What findById gives back carries the cloud's marks from the columns; they are not a
        // change of content.
        {"same record with other cloud marks",
         [](const Order& s) {
             return s.copyWith([](Order& o) {
                 o.cloudLsn = 1;
                 o.reconciledAt.reset();
             });
         },
         5},
        {"status changed",
         [](const Order& s) { return s.copyWith([](Order& o) { o.status = OrderStatus::ready; }); },
         6},
        {"item changed",
         [](const Order& s) { return s.copyWith([](Order& o) { o.items[0].readyQuantity = 1; }); },
         6},
        {"field only in the JSON changed",
         [](const Order& s) { return s.copyWith([](Order& o) { o.note = "no onion"; }); }, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrdersDatabase db;
        db.seedWithOwnColumns("o1", 5);
        // Read through findById, so it carries 42 and the reconciled time although the stored text
        // has neither. Saving it unchanged must still count as the same content.
        const Order stored = *db.run([](Db& x) { return ordersDao.findById(x, "o1"); });
        const Order written = c.write(stored);

        db.seed({written});
        const OrderRow row = db.row("o1");
        // The version says whether the content changed, not whether the row was written: with the
        // same content it stays at 5, and yet the deleted flag is cleared.
        EXPECT_EQ(row.version, c.version);
        // Comes from the old row and not from the record: the second case saves 1 and an empty
        // time, and the row keeps 42 and 1000.
        EXPECT_EQ(row.cloudLsn, 42);
        EXPECT_EQ(row.reconciledAt->epochSeconds(), 1000);
        EXPECT_FALSE(row.deleted);  // writing the order again brings it back
        const Order back = *db.run([](Db& x) { return ordersDao.findById(x, "o1"); });
        EXPECT_EQ(back.cloudLsn, 42);
        EXPECT_EQ(back.note, written.note);
        EXPECT_EQ(back.status, written.status);
    }
}

// The read and the write of an upsert are one unit, also inside a caller's transaction: the
// caller's rollback undoes it, and a caller that survives its failure keeps its own writes.
TEST(OrdersDao, WritesJoinTheCallersTransaction) {
    OrdersDatabase db;
    db.seed({makeOrder("o1")});
    // Both writes are complete by the time the caller throws, so this shows that neither was
    // committed on its own.
    EXPECT_THROW(db.transaction([](Db& c) {
        ordersDao.upsert(c, makeOrder("o1", [](Order& o) { o.total = 1.0; }));
        ordersDao.insertNew(c, makeOrder("o2"));
        throw std::runtime_error("caller fails");
    }),
                 std::runtime_error);
    EXPECT_EQ(db.row("o1").total, 100.0);
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.findById(c, "o2"); }), std::nullopt);

    db.transaction([](Db& c) {
        ordersDao.insertNew(c, makeOrder("o2"));
        // The error is caught within the caller's body, so the outer transaction goes on to
        // commit. The refused insert of o1 must not take the earlier insert of o2 with it.
        EXPECT_THROW(ordersDao.insertNew(c, makeOrder("o1")), StateError);
    });
    EXPECT_EQ(db.row("o2").version, 1);
}

TEST(OrdersDao, CloudSequenceNumbers) {
    // Mark stores the number as given, even a lower one: 9 and then 5 leaves 5. Bump keeps the
    // larger of the two, so 9 and then 5 leaves 9, and it replaces a NULL with what it is given.
    struct Step {
        enum { Mark, Bump } op;
        std::int64_t n;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<std::int64_t> result;
    };
    const Case cases[] = {
        {"mark after bump goes down", {{Step::Bump, 9}, {Step::Mark, 5}}, 5},
        {"bump never goes down", {{Step::Bump, 9}, {Step::Bump, 5}}, 9},
        {"bump of equal keeps", {{Step::Bump, 9}, {Step::Bump, 9}}, 9},
        {"bump goes up", {{Step::Mark, 5}, {Step::Bump, 9}}, 9},
        {"bump on NULL writes", {{Step::Bump, 5}}, 5},
        {"nothing written", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrdersDatabase db;
        db.seed({makeOrder("o1")});
        // Taken after the seeding and before the steps, so the comparison at the end sees what the
        // steps did and nothing else.
        const OrderRow before = db.row("o1");
        for (const Step& s : c.steps) {
            db.run([s](Db& x) {
                if (s.op == Step::Mark) {
                    ordersDao.markCloudLsn(x, "o1", s.n);
                } else {
                    ordersDao.bumpCloudLsn(x, "o1", s.n);
                }
            });
        }
        OrderRow after = db.row("o1");
        EXPECT_EQ(after.cloudLsn, c.result);
        EXPECT_EQ(db.run([](Db& x) { return ordersDao.findById(x, "o1"); })->cloudLsn, c.result);
        // The one column that may differ gets its old value back, so that comparing the rows
        // covers the rest of them.
        after.cloudLsn = before.cloudLsn;
        EXPECT_EQ(after, before);  // nothing else moved, raw_json included
    }
}

TEST(OrdersDao, MarkReconciled) {
    OrdersDatabase db;
    db.seed({makeOrder("o1")});
    db.run([](Db& c) {
        // A higher number is stored first to show that markReconciled sets its own number as
        // given: 7 replaces 9, where a bump would have kept 9.
        ordersDao.bumpCloudLsn(c, "o1", 9);
        ordersDao.markReconciled(c, "o1", 7, localAt(2024, 5, 2, 8, 0, 0, 500000));
        // An id that is not stored is passed over without an error.
        ordersDao.markReconciled(c, "unknown", 7, kOrderNoon);
    });
    const Order back = *db.run([](Db& c) { return ordersDao.findById(c, "o1"); });
    EXPECT_EQ(back.cloudLsn, 7);
    EXPECT_EQ(back.reconciledAt, localAt(2024, 5, 2, 8));  // whole seconds, local time
    // Marks from the cloud do not raise the version, so a terminal that holds version 0 can still
    // save its order afterwards.
    EXPECT_EQ(db.row("o1").version, 0);
}

TEST(OrdersDao, MutateItems) {
    OrdersDatabase db;
    db.seed({makeOrder("o1")});
    // Gives the row a cloud number, so that the later change can show that it is kept.
    db.run([](Db& c) { ordersDao.markCloudLsn(c, "o1", 42); });
    const OrderRow before = db.row("o1");

    // No change: nothing written, not even the same row again.
    int told = 0;
    QObject context;
    db->watch({"orders"}, &context, [&] { ++told; });
    const std::optional<Order> same = db.run([](Db& c) {
        // An empty optional means that the lines stay as they are; the call then still returns the
        // order as stored.
        return ordersDao.mutateItems(c, "o1", [](const Order&) { return std::nullopt; });
    });
    // A notice may come through the event loop some time after the write. Checked at once, told
    // could be 0 merely because the loop had not turned yet.
    test::spinFor(20);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(same, *db.run([](Db& c) { return ordersDao.findById(c, "o1"); }));
    EXPECT_EQ(db.row("o1"), before);

    // Unknown id: the change is not even asked.
    bool asked = false;
    EXPECT_EQ(db.run([&](Db& c) {
        return ordersDao.mutateItems(c, "nope",
                                     [&](const Order&) -> std::optional<std::vector<OrderItem>> {
                                         asked = true;
                                         return std::vector<OrderItem>{};
                                     });
    }),
              std::nullopt);
    // Tells an unknown id from a callback that declined to change anything: both write nothing,
    // but here the callback is not called and no order comes back.
    EXPECT_FALSE(asked);

    // A change: new items, updatedAt from the clock, the cloud's marks kept, the version raised
    // so that a terminal holding the old one cannot overwrite the kitchen's change.
    const DateTime stamp = localAt(2024, 5, 1, 12, 30, 0, 250000);
    test::FixedClock clock(stamp);
    const OrdersDao stamping(clock);
    const std::optional<Order> changed = db.run([&](Db& c) {
        return stamping.mutateItems(c, "o1", [](const Order& o) {
            // The callback gets the order as const and hands back the complete new list, so it
            // changes a copy; lines left out of that list would be gone from the order.
            std::vector<OrderItem> items = o.items;
            items[0].readyQuantity = 2;
            items[0].itemStatus = "READY";
            return std::optional(items);
        });
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->items[0].readyQuantity, 2);
    EXPECT_EQ(changed->updatedAt, stamp);
    // The column holds whole seconds, so the quarter second of the stamp remains only in the
    // record.
    EXPECT_EQ(db.row("o1").updatedAt, localAt(2024, 5, 1, 12, 30));
    EXPECT_EQ(changed->cloudLsn, 42);
    // Puts the lines, the update time and the cloud number back to their starting values. What is
    // left must equal the order as first made, so one comparison shows that no other field moved.
    EXPECT_EQ(changed->copyWith([&](Order& o) {
        o.items = makeOrder("o1").items;  // everything else as it was
        o.updatedAt = kOrderNoon;
        o.cloudLsn.reset();
    }),
              makeOrder("o1"));
    // The returned order must be what a later read gives, so a caller can go on with it without
    // reading again.
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.findById(c, "o1"); }), changed);
    const OrderRow after = db.row("o1");
    EXPECT_EQ(after.version, before.version + 1);
    EXPECT_EQ(after.cloudLsn, 42);
}

TEST(OrdersDao, SetSessionForOrders) {
    OrdersDatabase db;
    db.seed({makeOrder("a"), makeOrder("b", [](Order& o) { o.cashierSessionId = "old"; }),
             makeOrder("c")});

    // The unknown id stands between two stored ones: passing it over must not end the work before
    // b is reached, and no order may be made for it.
    db.run([](Db& c) { ordersDao.setSessionForOrders(c, {"a", "missing", "b"}, "s1"); });
    for (const char* id : {"a", "b"}) {
        SCOPED_TRACE(id);
        const Order o = *db.run([id](Db& c) { return ordersDao.findById(c, id); });
        EXPECT_EQ(o.cashierSessionId, "s1");
        // Moving an order to a session is no edit of its content, so the update time stays and
        // lists that go by that time are not disturbed.
        EXPECT_EQ(o.updatedAt, kOrderNoon);
        // The session is kept twice, in the JSON and in a column. Both have to change, or the
        // order read by id and the lists by session would disagree.
        EXPECT_EQ(db.row(id).cashierSessionId, "s1");
    }
    EXPECT_EQ(db.row("c").cashierSessionId, std::nullopt);
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.findById(c, "missing"); }), std::nullopt);

    // An empty session takes the order out of its session again, in the column as well as in the
    // JSON.
    db.run([](Db& c) { ordersDao.setSessionForOrders(c, {"b"}, std::nullopt); });
    EXPECT_EQ(db.row("b").cashierSessionId, std::nullopt);
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.findById(c, "b"); })->cashierSessionId,
              std::nullopt);
}

// ---- lists -------------------------------------------------------------------------------

TEST(OrdersDao, Lists) {
    OrdersDatabase db;
    const DateTime t1 = localAt(2024, 5, 1, 9);
    const DateTime t2 = localAt(2024, 5, 1, 10);
    const DateTime t3 = localAt(2024, 5, 1, 11);
    using S = OrderStatus;
    struct Seed {
        const char* id;
        OrderStatus status;
        DateTime created;  // also its updatedAt
        const char* deviceId;
        std::optional<std::string> tableId;
        std::optional<std::string> sessionId;
    };
    const Seed seeds[] = {
        {"draft", S::draft, t1, "dev-2", {}, {}},
        {"open", S::confirmed, t2, "dev-1", "T1", "s1"},
        {"ready", S::ready, t3, "dev-1", "T1", {}},
        {"done", S::completed, t2, "dev-1", "T1", "s1"},
        {"gone", S::cancelled, t3, "dev-1", {}, "s1"},
        {"deleted", S::confirmed, t3, "dev-1", "T1", "s1"},
        {"deletedDone", S::completed, t3, "dev-1", {}, "s1"},
    };
    for (const Seed& seed : seeds) {
        // Creation and update time are the same, so the lists by either of them can be checked
        // with the same three hours.
        db.seed({makeOrder(seed.id, [&](Order& o) {
            o.status = seed.status;
            o.createdAt = seed.created;
            o.updatedAt = seed.created;
            o.deviceId = seed.deviceId;
            o.tableId = seed.tableId;
            o.cashierSessionId = seed.sessionId;
        })});
    }
    // Set after the seeding, because upsert clears the flag. Both orders would fit several of the
    // lists, so a list that ignored the flag would show an id too many.
    db.sql("UPDATE orders SET deleted = 1 WHERE id IN ('deleted', 'deletedDone')");
    // Makes the two cloud lists differ. The order ready has a cloud number but is not reconciled,
    // so it is missing from the first and present in the second; open is reconciled as well and is
    // in neither.
    db.run([](Db& c) {
        ordersDao.markCloudLsn(c, "ready", 3);
        ordersDao.markReconciled(c, "open", 4, localAt(2024, 5, 1, 12));
    });

    using List = std::function<std::vector<Order>(Db&)>;
    // When ordered is set, the ids must come in exactly this order. Otherwise both sides are
    // sorted first, and a case may write its ids in whatever order it likes.
    struct Case {
        const char* name;
        List list;
        std::vector<std::string> ids;
        bool ordered;
    };
    // A since-time with a fraction compares as its whole second.
    const DateTime t2Fraction = t2.addMicros(900000);
    // Ordered lists run from the newest: ready at 11, open at 10, draft at 9. A range includes its
    // start and excludes its end, so done at 10 is in 10 to 11 and not in 9 to 10. The since-time
    // 10:00:00.9 counts as 10:00:00 and therefore still takes in the order open.
    const Case cases[] = {
        {"active", [](Db& c) { return ordersDao.listActive(c); }, {"ready", "open", "draft"}, true},
        {"active of a device",
         [](Db& c) { return ordersDao.listActive(c, {.deviceId = "dev-1"}); },
         {"ready", "open"},
         true},
        {"active since",
         [&](Db& c) { return ordersDao.listActive(c, {.createdSince = t2Fraction}); },
         {"ready", "open"},
         true},
        {"active of a device since",
         [&](Db& c) { return ordersDao.listActive(c, {.deviceId = "dev-2", .createdSince = t2}); },
         {},
         true},
        {"by table",
         [](Db& c) { return ordersDao.listByTable(c, "T1"); },
         {"open", "ready"},
         false},
        {"by status",
         [](Db& c) { return ordersDao.listByStatus(c, S::completed); },
         {"done"},
         false},
        {"completed by session",
         [](Db& c) { return ordersDao.listCompletedBySession(c, "s1"); },
         {"done"},
         false},
        {"open by session",
         [](Db& c) { return ordersDao.listOpenBySession(c, "s1"); },
         {"open"},
         false},
        {"open unassigned",
         [](Db& c) { return ordersDao.listOpenUnassigned(c); },
         {"draft", "ready"},
         false},
        {"open unassigned of a device",
         [](Db& c) { return ordersDao.listOpenUnassignedByDevice(c, "dev-2"); },
         {"draft"},
         false},
        {"completed since",
         [&](Db& c) { return ordersDao.listCompletedUpdatedSince(c, t2Fraction); },
         {"done"},
         false},
        {"completed since later",
         [&](Db& c) { return ordersDao.listCompletedUpdatedSince(c, t2.addSeconds(1)); },
         {},
         false},
        {"cancelled since",
         [&](Db& c) { return ordersDao.listCancelledUpdatedSince(c, t3); },
         {"gone"},
         false},
        {"non-draft without cloud number",
         [&](Db& c) { return ordersDao.listNonDraftCreatedSince(c, t1); },
         {"done", "gone"},
         false},
        {"non-draft unreconciled",
         [&](Db& c) { return ordersDao.listNonDraftUnreconciledSince(c, t2); },
         {"done", "gone", "ready"},
         false},
        {"completed in range",
         [&](Db& c) { return ordersDao.listCompletedInRange(c, t2, t3); },
         {"done"},
         false},
        {"completed in range, end excluded",
         [&](Db& c) { return ordersDao.listCompletedInRange(c, t1, t2); },
         {},
         false},
        {"in range of a status",
         [&](Db& c) { return ordersDao.listInRange(c, t1, t3.addSeconds(1), S::confirmed); },
         {"open"},
         true},
        {"page of the open",
         [](Db& c) { return ordersDao.listPage(c, {}, 0, 10).orders; },
         {"ready", "open", "draft"},
         true},
        {"page of a status",
         [](Db& c) {
             return ordersDao
                 .listPage(c,
                           {.source = OrderListQuery::Source::withStatus, .status = S::completed},
                           0, 10)
                 .orders;
         },
         {"done"},
         true},
        {"page at a table of a device",
         [](Db& c) {
             // The third order at T1 that is not deleted is completed, and this source gives open
             // orders only, so two remain.
             return ordersDao
                 .listPage(c,
                           {.source = OrderListQuery::Source::openAtTable,
                            .tableId = "T1",
                            .deviceId = "dev-1"},
                           0, 10)
                 .orders;
         },
         {"ready", "open"},
         true},
        {"page of a session",
         [](Db& c) { return ordersDao.listPage(c, {.cashierSessionId = "s1"}, 0, 10).orders; },
         {"open"},
         true},
        {"page between two times",
         [&](Db& c) {
             // The lower bound falls back to 10:00:00 and takes in open; the upper bound is 11:00
             // itself, which leaves out ready.
             return ordersDao.listPage(c, {.createdFrom = t2Fraction, .createdBefore = t3}, 0, 10)
                 .orders;
         },
         {"open"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> ids = idsOf(db.run(c.list));
        // Sorting the expected ids too means that an unordered case does not depend on how its ids
        // are written down.
        EXPECT_EQ(c.ordered ? ids : sorted(ids), c.ordered ? c.ids : sorted(c.ids));
    }
    // A page counts the whole list and holds only its own slice.
    const OrderListPage second = db.run([](Db& c) { return ordersDao.listPage(c, {}, 1, 1); });
    // The open list is ready, open, draft. Skipping one and taking one gives open, while the total
    // still counts all three.
    EXPECT_EQ(idsOf(second.orders), std::vector<std::string>{"open"});
    EXPECT_EQ(second.total, 3);
    // Offset 3 is just behind the last of three orders: the page is empty, but the total does not
    // drop with it, so a caller can still work out the number of pages.
    const OrderListPage past = db.run([](Db& c) { return ordersDao.listPage(c, {}, 3, 5); });
    EXPECT_TRUE(past.orders.empty());
    EXPECT_EQ(past.total, 3);

    // The cancelled order was made exactly at 11:00. An end one second later takes it in, and an
    // end at 11:00 leaves it out.
    EXPECT_EQ(
        db.run([&](Db& c) { return ordersDao.countCancelledInRange(c, t1, t3.addSeconds(1)); }), 1);
    EXPECT_EQ(db.run([&](Db& c) { return ordersDao.countCancelledInRange(c, t1, t3); }), 0);
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.countCancelledBySession(c, "s1"); }), 1);
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.countCancelledBySession(c, "s2"); }), 0);
}

// The kitchen's coarse filter on stored lines never leaves out an order that SQLite's JSON
// functions read as holding a fired line not marked "READY"; the cases say what it gives.
TEST(OrdersDao, WithUnreadyFiredLinesMissesNoneThatSqliteReadsAsUnready) {
    // items is raw JSON text, because several cases hold lines that an OrderItem could not
    // express; unready says whether the filter must list the order.
    struct Case {
        const char* what;
        const char* items;
        bool unready;
    };
    // A line counts when its firedQuantity is at least 1 or its firedWeight is above 0, and its
    // status is not READY in some letter case. So 0.5 of a piece is not fired, while 0.25 by
    // weight is. The cut-short text is listed although its line says READY, since it cannot be
    // read as a whole.
    const Case cases[] = {
        {"fired and cooking", R"([{"firedQuantity":1,"itemStatus":"COOKING"}])", true},
        {"fired and ready", R"([{"firedQuantity":2,"itemStatus":"READY"}])", false},
        {"ready in another case", R"([{"firedQuantity":2,"itemStatus":"ReAdY"}])", false},
        {"ready written with an escape", R"([{"firedQuantity":2,"itemStatus":"RE\u0041DY"}])",
         false},
        {"ready after a space", R"([{"firedQuantity":2,"itemStatus":" ready"}])", true},
        {"not fired", R"([{"firedQuantity":0,"firedWeight":0}])", false},
        {"half a piece fired", R"([{"firedQuantity":0.5}])", false},
        {"a weight fired, no status", R"([{"firedWeight":0.25}])", true},
        {"a weight fired and ready", R"([{"firedWeight":0.75,"itemStatus":"ready"}])", false},
        {"a count given as text", R"([{"firedQuantity":"2","itemStatus":"NEW"}])", true},
        {"a count given as true", R"([{"firedQuantity":true}])", true},
        {"a count given as false", R"([{"firedQuantity":false}])", false},
        {"a weight given as an object", R"([{"firedWeight":{"kg":1}}])", true},
        {"nulls", R"([{"firedQuantity":null,"firedWeight":null,"itemStatus":null}])", false},
        {"a status given as a number", R"([{"firedQuantity":1,"itemStatus":5}])", true},
        {"a status given as null", R"([{"firedQuantity":1,"itemStatus":null}])", true},
        {"the second line unready",
         R"([{"firedQuantity":1,"itemStatus":"READY"},{"firedQuantity":1,"itemStatus":"NEW"}])",
         true},
        {"fired only inside a nested list",
         R"([{"firedQuantity":0,"modifiers":[{"firedQuantity":3,"itemStatus":"NEW"}]}])", false},
        {"lines given as an object's members", R"({"a":{"firedQuantity":1}})", true},
        {"a line that is a list", R"([[{"firedQuantity":1}]])", false},
        {"lines as a number", "5", false},
        {"no lines", "[]", false},
        {"cut short", R"([{"firedQuantity":1,"itemStatus":"READY"})", true},
    };
    OrdersDatabase db;
    std::vector<Order> orders;
    // Ordinary orders come first to create valid rows; the text of the cases is put in afterwards
    // by SQL, where no encoder can tidy it up.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        orders.push_back(makeOrder("o" + std::to_string(i)));
    db.seed(orders);
    db.seed({makeOrder("no-items")});
    db.sql(R"(UPDATE orders SET raw_json = '{"id":"no-items"}' WHERE id = 'no-items')");
    std::vector<std::int64_t> rowids;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "o" + std::to_string(i);
        // Joined by hand, so a broken list stays broken: the brace added at the end does not close
        // the bracket that the cut-short case leaves open.
        const std::string text = R"({"id":")" + id + R"(","items":)" + cases[i].items + "}";
        // The filter takes and returns rowids, not order ids. An UPDATE of the text keeps the
        // rowid, so the one read here remains valid, and rowids[i] belongs to cases[i].
        rowids.push_back(db.run([&](Db& c) {
            c.execute("UPDATE orders SET raw_json = ?1 WHERE id = ?2", text, id);
            Statement st = c.query("SELECT rowid FROM orders WHERE id = ?", id);
            st.step();
            return st.int64At(0);
        }));
    }
    // Added last, so this order has no entry in cases and is reached through rowids.back().
    rowids.push_back(db.run([](Db& c) {
        Statement st = c.query("SELECT rowid FROM orders WHERE id = 'no-items'");
        st.step();
        return st.int64At(0);
    }));
    const std::vector<std::int64_t> found =
        db.run([&](Db& c) { return ordersDao.withUnreadyFiredLines(c, rowids); });
    // The result comes in ascending order of rowid, which is checked apart from its content.
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
    const auto listed = [&found](std::int64_t rowid) {
        return std::find(found.begin(), found.end(), rowid) != found.end();
    };
    EXPECT_FALSE(listed(rowids.back())) << "an order without lines";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(listed(rowids[i]), cases[i].unready);
        // SQLite's reading of the same rule, where it reads the text at all.
        std::optional<bool> bySqlite;
        // SQLite raises an error on text that is not JSON, as in the cut-short case. bySqlite then
        // stays empty, and there is no second opinion to compare with.
        try {
            bySqlite = db.run([rowid = rowids[i]](Db& c) {
                // In SQLite a text ranks above every number, so the count "2" passes >= 1 and an
                // object, extracted as text, passes > 0. A JSON true is extracted as 1 and a
                // missing member as NULL, which makes the comparison NULL and not true.
                Statement st = c.query(
                    "SELECT EXISTS (SELECT 1 FROM orders, json_each(orders.raw_json, '$.items') "
                    "AS line WHERE orders.rowid = ?1 AND "
                    "(json_extract(line.value, '$.firedQuantity') >= 1 "
                    "OR json_extract(line.value, '$.firedWeight') > 0) AND "
                    "upper(coalesce(json_extract(line.value, '$.itemStatus'), '')) <> 'READY')",
                    rowid);
                st.step();
                return st.int64At(0) != 0;
            });
        } catch (const std::exception&) {
        }
        // Checked in one direction: the filter may list an order that SQLite would not, but it
        // must not leave out one that SQLite finds unready.
        if (bySqlite && *bySqlite) {
            EXPECT_TRUE(listed(rowids[i]));
        }
    }
    // No rowids in means no orders out; an empty list does not stand for the whole table.
    EXPECT_TRUE(db.run([](Db& c) { return ordersDao.withUnreadyFiredLines(c, {}); }).empty());
}

TEST(OrdersDao, StaleDraftCandidates) {
    OrdersDatabase db;
    // The fraction is dropped, so the limit is 06:00:00 and an order must be older than that. The
    // one updated at exactly 06:00:00 is kept out even though it lies 0.9 s before the cutoff as
    // written.
    const DateTime cutoff = localAt(2024, 5, 1, 6, 0, 0, 900000);
    auto draft = [](const char* id, DateTime updated, double total,
                    OrderStatus status = OrderStatus::draft) {
        return makeOrder(id, [=](Order& o) {
            o.status = status;
            o.updatedAt = updated;
            o.total = total;
        });
    };
    // Two orders meet all the conditions, a draft that is old enough with a total of zero or less.
    // The others each miss exactly one, the deleted one through the flag set below.
    db.seed({
        draft("old-empty", cutoff.addSeconds(-1), 0.0),
        draft("old-negative", cutoff.addSeconds(-3600), -5.0),
        draft("at-cutoff", localAt(2024, 5, 1, 6), 0.0),  // the cutoff's whole second
        draft("newer", cutoff.addSeconds(1), 0.0),
        draft("old-with-total", cutoff.addSeconds(-1), 10.0),
        draft("old-confirmed", cutoff.addSeconds(-1), 0.0, OrderStatus::confirmed),
        draft("old-deleted", cutoff.addSeconds(-1), 0.0),
    });
    db.sql("UPDATE orders SET deleted = 1 WHERE id = 'old-deleted'");
    EXPECT_EQ(
        sorted(idsOf(db.run([&](Db& c) { return ordersDao.listStaleDraftCandidates(c, cutoff); }))),
        (std::vector<std::string>{"old-empty", "old-negative"}));
}

// ---- reports -----------------------------------------------------------------------------

TEST(OrdersDao, ListFullyPaidOpen) {
    OrdersDatabase db;
    // Type and source differ from those of the plain starting order, so the report must carry the
    // real values through.
    auto open = [](const char* id, double total, OrderStatus status = OrderStatus::confirmed) {
        return makeOrder(id, [=](Order& o) {
            o.total = total;
            o.status = status;
            o.orderType = OrderType::takeaway;
            o.source = OrderSource::telegram;
        });
    };
    db.seed({
        open("paid-99.99", 100.0),
        open("paid-99.98", 100.0),
        open("paid-in-parts", 100.0, OrderStatus::paymentWaiting),
        open("overpaid", 100.0, OrderStatus::ready),
        open("draft", 100.0, OrderStatus::draft),
        open("completed", 100.0, OrderStatus::completed),
        open("cancelled", 100.0, OrderStatus::cancelled),
        open("zero-total", 0.0),
        open("deleted-payment-only", 100.0),
        open("no-payment", 100.0),
        open("deleted-order", 100.0),
        open("odd-words", 50.0),
    });
    db.sql("UPDATE orders SET deleted = 1 WHERE id = 'deleted-order'");
    // The columns now disagree with the JSON, which still says takeaway and telegram. The report
    // goes by the columns: DINE_IN is read as dineIn, and the source word given here comes out as
    // own.
    db.sql("UPDATE orders SET order_type = 'DINE_IN', source = 'uzum' WHERE id = 'odd-words'");
    // Paid 99.99 of 100 still counts as fully paid, and the 99.98 of the next order does not: the
    // report lets a gap of 0.01 pass.
    db.addPayment("p1", "paid-99.99", "s1", 99.99);
    db.addPayment("p2", "paid-99.98", "s1", 99.98);
    // The payments of an order are added up across sessions, one without a session included: 60 +
    // 40 = 100. With the deleted payment the sum would be 140.
    db.addPayment("p3", "paid-in-parts", "s1", 60.0);
    db.addPayment("p4", "paid-in-parts", std::nullopt, 40.0);
    db.addPayment("p5", "paid-in-parts", "s1", 40.0, true);  // deleted: not counted
    db.addPayment("p6", "overpaid", "s1", 150.0);
    db.addPayment("p7", "draft", "s1", 100.0);
    db.addPayment("p8", "completed", "s1", 100.0);
    db.addPayment("p9", "cancelled", "s1", 100.0);
    // The 0 paid covers the total of 0, yet the order is not reported: one without a total does
    // not count as paid.
    db.addPayment("p10", "zero-total", "s1", 0.0);
    db.addPayment("p11", "deleted-payment-only", "s1", 100.0, true);
    db.addPayment("p12", "deleted-order", "s1", 100.0);
    db.addPayment("p13", "odd-words", "s1", 50.0);

    std::vector<FullyPaidOrder> entries =
        db.run([](Db& c) { return ordersDao.listFullyPaidOpen(c); });
    // The order of the report is not what is checked here, so the entries are sorted by id to line
    // up with the expected ones.
    std::sort(entries.begin(), entries.end(),
              [](const FullyPaidOrder& a, const FullyPaidOrder& b) { return a.id < b.id; });
    // The third value is the sum paid and the last is the order's total, so the overpaid order
    // shows 150 against 100 and is not capped.
    const std::vector<FullyPaidOrder> expected = {
        {"odd-words", OrderType::dineIn, 50.0, OrderSource::own, 50.0},
        {"overpaid", OrderType::takeaway, 150.0, OrderSource::telegram, 100.0},
        {"paid-99.99", OrderType::takeaway, 99.99, OrderSource::telegram, 100.0},
        {"paid-in-parts", OrderType::takeaway, 100.0, OrderSource::telegram, 100.0},
    };
    EXPECT_EQ(entries, expected);
}

TEST(OrdersDao, SessionOrderSummary) {
    OrdersDatabase db;
    auto in = [](const char* id, const char* session, OrderStatus status, double total,
                 double discount = 0.0) {
        return makeOrder(id, [=](Order& o) {
            o.cashierSessionId = session;
            o.status = status;
            o.total = total;
            o.discount = discount;
        });
    };
    using S = OrderStatus;
    db.seed({
        in("paid-here", "s1", S::completed, 100.0, 5.0),
        in("unpaid", "s1", S::completed, 50.0, 2.5),
        in("paid-elsewhere", "s1", S::completed, 30.0),
        in("other-session", "s2", S::completed, 20.0, 1.0),
        in("cancelled", "s1", S::cancelled, 40.0, 4.0),
        in("deleted", "s1", S::completed, 60.0, 6.0),
        in("deleted-payment", "s1", S::completed, 70.0),
        in("open", "s1", S::confirmed, 80.0, 8.0),
    });
    // Were the flag ignored, this order would add 6 to the discount of s1, 60 to its unpaid total
    // and 1 to its count.
    db.sql("UPDATE orders SET deleted = 1 WHERE id = 'deleted'");
    db.addPayment("p1", "paid-here", "s1", 60.0);
    db.addPayment("p2", "paid-here", "s1", 40.0);  // two payments, one order
    // An order's session and its payment's session are separate: this one was completed in s1 and
    // paid in s2, so it remains unpaid from the point of view of s1.
    db.addPayment("p3", "paid-elsewhere", "s2", 30.0);
    db.addPayment("p4", "other-session", "s1", 20.0);  // counts in orderCount only
    db.addPayment("p5", "deleted-payment", "s1", 70.0, true);
    db.addPayment("p6", "open", "s1", 10.0);  // paid in the session, not completed

    struct Case {
        const char* session;
        SessionOrderSummary summary;
    };
    // Discount in s1: 5 + 2.5 = 7.5, from completed orders alone. Unpaid there are completed
    // orders without a live payment in the same session: 50 + 30 + 70 = 150. In s2 other-session
    // was completed but paid in s1, so its 20 is unpaid; paid-elsewhere was paid in s2 and makes
    // the count 2.
    const Case cases[] = {
        // completed in s1: paid-here, unpaid, paid-elsewhere, deleted-payment; paid in s1:
        // paid-here, other-session, open.
        {"s1", {.totalDiscount = 7.5, .unpaidCompletedTotal = 150.0, .orderCount = 6}},
        {"s2", {.totalDiscount = 1.0, .unpaidCompletedTotal = 20.0, .orderCount = 2}},
        {"empty", {.totalDiscount = 0.0, .unpaidCompletedTotal = 0.0, .orderCount = 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        const std::string session = c.session;
        EXPECT_EQ(db.run([session](Db& x) { return ordersDao.sessionOrderSummary(x, session); }),
                  c.summary);
    }
}

Order numbered(const std::string& id, std::optional<std::string> number, DateTime createdAt,
               OrderStatus status = OrderStatus::confirmed) {
    // Capturing by reference is enough because makeOrder calls the tweak before it returns. It is
    // called once, so the number may be moved out.
    return makeOrder(id, [&](Order& o) {
        o.orderNumber = std::move(number);
        o.createdAt = createdAt;
        o.status = status;
    });
}

TEST(OrdersDao, MaxOrderNumberOn) {
    struct Seed {
        const char* id;
        std::optional<std::string> number;
        DateTime createdAt;
    };
    // An afternoon time, to show that the argument stands for its whole calendar day and not for
    // the hours from that moment on.
    const DateTime day = localAt(2024, 5, 1, 15, 30);
    const DateTime morning = localAt(2024, 5, 1, 0);
    const DateTime lastSecond = localAt(2024, 5, 1, 23, 59, 59);
    struct Case {
        const char* name;
        std::vector<Seed> seeds;
        std::int64_t result;
    };
    // The number of 20 digits does not fit into 64 bits and must be passed over, not cut down to
    // some largest value; 12 is then the highest. Without a readable number the result is 0. The
    // neighbours 50 and 60 lie one second outside the day, while 20 in its last second counts.
    const Case cases[] = {
        {"mixed numbers",
         {{"a", "007", morning},
          {"b", "12", day},
          {"c", "+3", day},
          {"d", "abc", day},
          {"e", std::nullopt, lastSecond},
          {"f", "-40", day},
          {"g", "12a", day},
          {"h", "", day},
          {"i", "99999999999999999999", day}},
         12},
        {"no numbers", {{"a", "abc", day}, {"b", std::nullopt, day}}, 0},
        {"no orders", {}, 0},
        {"neighbouring days left out",
         {{"a", "5", day},
          {"b", "50", morning.addSeconds(-1)},
          {"c", "60", lastSecond.addSeconds(1)}},
         5},
        {"last second of the day", {{"a", "5", day}, {"b", "20", lastSecond}}, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrdersDatabase db;
        for (const Seed& s : c.seeds)
            db.seed({numbered(s.id, s.number, s.createdAt)});
        EXPECT_EQ(db.run([day](Db& x) { return ordersDao.maxOrderNumberOn(x, day); }), c.result);
    }
}

// Cancelled and deleted orders hold their numbers too; a row that is not JSON is logged and
// passed over instead of stopping the day's numbering.
TEST(OrdersDao, MaxOrderNumberOnCountsEveryRowItCanRead) {
    OrdersDatabase db;
    const DateTime day = localAt(2024, 5, 1, 15);
    // The two rows to be spoilt get the highest numbers, 99 and 98. If either were still counted,
    // the result would not be 15.
    db.seed({numbered("cancelled", "14", day, OrderStatus::cancelled),
             numbered("deleted", "15", day), numbered("broken", "99", day),
             numbered("wrong-kind", "98", day)});
    db.sql("UPDATE orders SET deleted = 1 WHERE id = 'deleted'");
    // The closing brace is missing, so the row cannot be decoded although its number could be
    // picked out of the text.
    db.sql("UPDATE orders SET raw_json = '{\"id\": \"broken\", \"orderNumber\": \"99\"' "
           "WHERE id = 'broken'");
    // A number stored as a JSON number is no order number, as the record reads it.
    db.sql("UPDATE orders SET raw_json = '{\"id\": \"wrong-kind\", \"orderNumber\": 98}' "
           "WHERE id = 'wrong-kind'");

    std::vector<std::string> warnings;
    // Keeps warnings of this one logger, so messages from other parts of the program cannot
    // disturb the count.
    const auto sink = logging::subscribe([&](const LogRecord& r) {
        if (r.logger == "orders_dao" && r.level == LogLevel::Warning) warnings.push_back(r.message);
    });
    EXPECT_EQ(db.run([day](Db& c) { return ordersDao.maxOrderNumberOn(c, day); }), 15);
    // The record may reach the subscriber after the call has returned, so the event loop is turned
    // until it is there or the wait gives up.
    EXPECT_TRUE(test::spinUntil([&] { return warnings.size() == 1; }));
    // Done before the ASSERT, which can leave the test early: the subscriber refers to the local
    // warnings and must not outlive it.
    logging::unsubscribe(sink);
    // One warning for two skipped rows: the number stored as a JSON number is passed over in
    // silence, and just the unreadable text is reported.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Order broken"), std::string::npos);

    // Everywhere else an unreadable order is an error, not a silent gap.
    EXPECT_THROW(db.run([](Db& c) { return ordersDao.findById(c, "broken"); }), DecodingError);
    // A single row that cannot be decoded makes the whole list fail; the readable orders are not
    // returned without it.
    EXPECT_THROW(db.run([](Db& c) { return ordersDao.listByStatus(c, OrderStatus::confirmed); }),
                 DecodingError);
}

// The day is the calendar day: on the night the clocks go back it is 25 hours long, and an
// order in its last hour still holds that day's number.
TEST(OrdersDao, MaxOrderNumberOnDayWithClockChange) {
    // Set before the local times below are made, since what moment they stand for depends on the
    // zone in force.
    test::ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    OrdersDatabase db;
    // The clocks go back at 2:00 on this day. Twenty-four hours after its midnight it is 23:00
    // again by the clock, so a day taken as 24 hours would end before 23:30, miss the 40 and
    // answer 7.
    const DateTime lateEvening = localAt(2024, 11, 3, 23, 30);
    db.seed({numbered("a", "7", localAt(2024, 11, 3, 9)), numbered("b", "40", lateEvening)});
    EXPECT_EQ(db.run([](Db& c) { return ordersDao.maxOrderNumberOn(c, localAt(2024, 11, 3, 9)); }),
              40);
}

// ---- lists on a long history ----

// Today's orders of one device, session and five tables: 20 completed, 5 open at the tables, 5
// cancelled; and, when asked, `history` completed orders of earlier days, other devices and
// sessions but the same tables, stored after today's, as after a restore.
void seedToday(OrdersDatabase& db, int history) {
    db.run([history](Db& c) {
        // Today's orders are a minute apart, from 12:00 to 12:29, so sorting by time has no ties
        // to break.
        auto today = [](int i, OrderStatus status) {
            return makeOrder("today-" + std::to_string(i), [i, status](Order& o) {
                o.status = status;
                o.createdAt = kOrderNoon.addSeconds(60 * i);
                o.updatedAt = o.createdAt;
                o.cashierSessionId = "s-today";
                // Completed orders of today have no table. The five open ones, 20 to 24, take t-0
                // to t-4, and so do the five cancelled ones, which leaves one open order at a
                // table.
                if (status != OrderStatus::completed) o.tableId = "t-" + std::to_string(i % 5);
            });
        };
        for (int i = 0; i < 30; ++i) {
            ordersDao.insertNew(c, today(i, i < 20   ? OrderStatus::completed
                                            : i < 25 ? OrderStatus::confirmed
                                                     : OrderStatus::cancelled));
        }
        // Inserted after today's orders, so the newest rows in the table are not the newest in
        // time, and a list cannot rely on storage order.
        for (int i = 0; i < history; ++i) {
            ordersDao.insertNew(c, makeOrder("old-" + std::to_string(i), [i](Order& o) {
                                    o.deviceId = "dev-" + std::to_string(2 + i % 2);
                                    o.status = OrderStatus::completed;
                                    // One order an hour, the latest at 11:00, so all of them are
                                    // older than today's first at 12:00 and none can enter the
                                    // first pages of the newest.
                                    o.createdAt = kOrderNoon.addSeconds(-3600 * (1 + i));
                                    o.updatedAt = o.createdAt;
                                    o.cashierSessionId = "s-old-" + std::to_string(i / 100);
                                    o.tableId = "t-" + std::to_string(i % 5);
                                }));
        }
    });
}

// Every list a terminal, the start-up sweeps or a write asks for reads about as much among a long
// history as it does on today's orders alone, whatever order the history is stored in: each is
// answered from an index that holds its order key or bounds it to today's few (the total of a
// whole status comes from the tallies, counted once per opening).
TEST(OrdersDao, ListsFollowTheirIndexNotTheHistory) {
    // Two databases with the same 30 orders of today, one of them with 3000 more: the same
    // question is put to both, and the answers and the work are compared.
    OrdersDatabase alone;
    seedToday(alone, 0);
    OrdersDatabase amid;
    seedToday(amid, 3000);
    const OrderListQuery completed{.source = OrderListQuery::Source::withStatus,
                                   .status = OrderStatus::completed};
    // Starts from the query for completed orders, the status that the whole history has too, so
    // the added condition alone must keep the history out.
    auto narrowed = [&completed](const std::function<void(OrderListQuery&)>& tweak) {
        OrderListQuery query = completed;
        tweak(query);
        return query;
    };
    auto page = [](const OrderListQuery& query, std::int64_t offset, std::int64_t limit) {
        // Captures copies, since the returned function is run long after this call has ended. The
        // ids are left unsorted: the order within a page is part of the answer.
        return [=](Db& c) { return idsOf(ordersDao.listPage(c, query, offset, limit).orders); };
    };
    // These lists are compared by content alone, because the two databases may give the same
    // orders in a different sequence.
    auto listed = [](auto list) { return [list](Db& c) { return sorted(idsOf(list(c))); }; };
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(Db&)> read;
    };
    // Both pages of completed orders end within today's 20, so the history cannot add to them. At
    // t-3 there are 600 old completed orders but one open order, today-23.
    const std::vector<Case> cases = {
        {"completed, first page", page(completed, 0, 10)},
        {"completed, a later page", page(completed, 10, 5)},
        {"completed of the session",
         page(narrowed([](OrderListQuery& q) { q.cashierSessionId = "s-today"; }), 0, 10)},
        {"completed of the device",
         page(narrowed([](OrderListQuery& q) { q.deviceId = "dev-1"; }), 0, 10)},
        {"completed of the day", page(narrowed([](OrderListQuery& q) {
                                          // Starts a minute before noon, so today's orders are in
                                          // and the latest old one, at 11:00, is out.
                                          q.createdFrom = kOrderNoon.addSeconds(-60);
                                          q.createdBefore = kOrderNoon.addSeconds(86'400);
                                      }),
                                      0, 10)},
        {"open", page({}, 0, 10)},
        {"open of the device", page({.deviceId = "dev-1"}, 0, 10)},
        {"open at a table",
         page({.source = OrderListQuery::Source::openAtTable, .tableId = "t-3"}, 0, 10)},
        {"by table", listed([](Db& c) { return ordersDao.listByTable(c, "t-3"); })},
        {"active", listed([](Db& c) { return ordersDao.listActive(c); })},
        {"active of the device",
         listed([](Db& c) { return ordersDao.listActive(c, {.deviceId = "dev-1"}); })},
        {"open of the session",
         listed([](Db& c) { return ordersDao.listOpenBySession(c, "s-today"); })},
        {"completed of the session, whole",
         listed([](Db& c) { return ordersDao.listCompletedBySession(c, "s-today"); })},
        {"open without a session", listed([](Db& c) { return ordersDao.listOpenUnassigned(c); })},
        {"fully paid open", [](Db& c) {
             // No payments are stored in either database, so the answer is empty in both and what
             // this case compares is the work.
             std::vector<std::string> ids;
             for (const FullyPaidOrder& order : ordersDao.listFullyPaidOpen(c))
                 ids.push_back(order.id);
             return ids;
         }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs the read twice on the same connection and measures the second run, so that costs
        // which arise once do not blur the comparison.
        auto measured = [&c](OrdersDatabase& db) {
            return db.run([&c](Db& d) {
                c.read(d);  // the statements prepared and the tallies counted first
                std::vector<std::string> ids;
                const std::int64_t work = test::workOf(d, [&] { ids = c.read(d); });
                return std::make_pair(ids, work);
            });
        };
        const auto [aloneIds, aloneWork] = measured(alone);
        const auto [amidIds, amidWork] = measured(amid);
        // Little work proves nothing if the answer is wrong, so the ids must first agree.
        EXPECT_EQ(amidIds, aloneIds);
        // The second database holds about a hundred times as many orders, so work that grew with
        // the history would go far past double. The extra 20 leaves room where the work is small:
        // 10 alone allows up to 39.
        EXPECT_LT(amidWork, 2 * aloneWork + 20) << "alone " << aloneWork;
    }
}

}  // namespace
}  // namespace kelmor::db
