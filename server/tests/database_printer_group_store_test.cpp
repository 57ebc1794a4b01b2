// The printer groups in a real database file: what is saved reads back, a group's bindings go
// with it, and the groups feed the print dispatcher's printers, a broken row never stopping the
// others from printing.
#include "server/core/services/database_printer_group_store.h"

#include "core/utils/json_text.h"
#include "local_db/src/dao/printer_groups_dao.h"
#include "local_db/src/dao/product_printer_groups_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "printing/src/dispatch/print_dispatcher.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QObject>

#include <memory>
#include <string>
#include <vector>

using namespace kelmor;

namespace {

// The role is label for every printer made here, also for T1, which the dispatcher test puts in a
// receipt group and still expects to print a receipt. Giving it a receipt role here would make
// that expectation say less about derivePrinters.
PrinterConfig tcpPrinter(std::string id, quint16 port) {
    return PrinterConfig{.id = std::move(id),
                         .name = "Printer",
                         .role = PrinterRole::label,
                         .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = port}}};
}

// The database is declared first because the store's initializer takes its address; members are
// destroyed in reverse, so the store goes while the database still exists. The handle has an empty
// deleter and owns nothing.
struct Store {
    test::TempDatabase database{db::appSchemaHooks()};
    DatabasePrinterGroupStore store{
        std::shared_ptr<db::AppDatabase>(&database.db(), [](db::AppDatabase*) {})};

    std::vector<PrinterGroup> all() { return test::runTask(store.all()); }
    void save(const PrinterGroup& group) { test::runTask(store.save(group)); }
    void remove(const std::string& id) { test::runTask(store.remove(id)); }
    // Bindings are written and read through the DAO, beside the store, so the tests see what
    // remove leaves in the table itself.
    void bind(const std::string& product, const std::string& group) {
        database.run(
            [=](db::Db& c) { db::ProductPrinterGroupsDao().addBinding(c, product, group); });
    }
    // Asks only about soup and tea; a binding of another product would not show up in the result.
    db::GroupIdsByProduct bindings() {
        return database.run([](db::Db& c) {
            return db::ProductPrinterGroupsDao().groupIdsForProducts(c, {"soup", "tea"});
        });
    }
};

TEST(DatabasePrinterGroupStore, SavedGroupsReadBackAndDeletingOneTakesItsBindings) {
    Store s;
    PrinterGroup bar{.id = "bar",
                     .name = "Bar",
                     .kind = PrinterGroupKind::items,
                     .printers = {tcpPrinter("P1", 9100), tcpPrinter("P2", 9101)}};
    // Has no printers, so an empty list has to survive the round trip too.
    const PrinterGroup till{.id = "till", .name = "Till", .kind = PrinterGroupKind::receipt};
    s.save(bar);
    s.save(till);
    bar.name = "Bar 2";
    bar.printers.pop_back();
    s.save(bar);  // replaces the first version

    // Sorted by id before comparing, so the test does not depend on the order in which the store
    // lists groups.
    std::vector<PrinterGroup> groups = s.all();
    std::sort(groups.begin(), groups.end(),
              [](const PrinterGroup& a, const PrinterGroup& b) { return a.id < b.id; });
    EXPECT_EQ(groups, (std::vector<PrinterGroup>{bar, till}));
    const auto rows = s.database.run([](db::Db& c) { return db::PrinterGroupsDao().listAll(c); });
    for (const db::PrinterGroupRow& row : rows) {
        // Only bar's columns are checked, to see that the second save reached name and kind as
        // well as the JSON. If the row were absent, this loop would check nothing; the comparison
        // above covers that.
        if (row.id != "bar") continue;
        EXPECT_EQ(row.name, "Bar 2");
        EXPECT_EQ(row.kind, "items");
        EXPECT_EQ(row.rawJson, encodeJson(bar.toJson()));
    }

    s.bind("soup", "bar");
    s.bind("tea", "bar");
    s.bind("tea", "till");
    s.remove("bar");
    // Removing an unknown id has to go through without an error and leave the other groups alone.
    s.remove("no such group");
    EXPECT_EQ(s.all(), (std::vector<PrinterGroup>{till}));
    // Soup was bound to bar alone, so it drops out of the map altogether; tea had bar and till and
    // keeps till.
    EXPECT_EQ(s.bindings(), (db::GroupIdsByProduct{{"tea", {"till"}}}));
}

// The groups drive the dispatcher's printers as the server wires them: every change of the
// table replaces the list, and a group the operator's data broke is left out, not the rest.
TEST(DatabasePrinterGroupStore, WatchedGroupsFeedTheDispatcherPastABrokenRow) {
    test::FakeTcpPrinter device;
    test::LogCapture log("printer_group_store");
    Store s;
    // The row goes in as raw JSON through the DAO, because save takes an already typed
    // PrinterGroup.
    s.database.run([](db::Db& c) {
        db::PrinterGroupsDao().upsert(
            c, {.id = "broken",
                .kind = "receipt",
                .name = "Old till",
                .rawJson =
                    R"({"id":"broken","name":"Old till","kind":"receipt","printers":)"
                    R"([{"id":"x","name":"X","role":"Cashier","transport":{"type":"noop"}}]})"});
    });
    s.save({.id = "till",
            .name = "Till",
            .kind = PrinterGroupKind::receipt,
            .printers = {tcpPrinter("T1", device.port())}});

    std::vector<PrintJobResult> results;
    PrintDispatcher dispatcher([&results](const PrintJobResult& r) { results.push_back(r); });
    int emissions = 0;
    // Declared after the dispatcher and the counter that the callback refers to, so it is
    // destroyed before them.
    QObject context;
    s.store.watch(&context, [&](std::vector<PrinterGroup> groups) {
        ++emissions;
        dispatcher.setPrinters(PrinterGroupStore::derivePrinters(groups));
    });
    // One emission is expected to carry both rows, since both were written before the watch began.
    // The list arrives through the event loop, hence the spinning.
    ASSERT_TRUE(test::spinUntil([&] { return emissions == 1; }));
    EXPECT_EQ(log.messages(LogLevel::Warning, "printer group broken skipped").size(), 1u);

    PrintJob receipt{.id = "r1", .type = PrintJobType::receipt};
    dispatcher.dispatch(receipt);
    ASSERT_TRUE(test::spinUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0].status, PrintJobOutcome::completed);
    EXPECT_EQ(results[0].printerId, "T1");
    // A completed job does not show that the fake device has read its bytes yet, so its side is
    // waited for separately.
    ASSERT_TRUE(test::spinUntil([&] { return device.received().size() == 1; }));

    s.remove("till");
    ASSERT_TRUE(test::spinUntil([&] { return emissions == 2; }));
    receipt.id = "r2";
    dispatcher.dispatch(receipt);
    // There is no spinning here: with no printer to send to, the failure has to be reported before
    // dispatch returns.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].error, "No matching printer for receipt (target=null, station=null)");
    test::runTask(dispatcher.dispose());
}

}  // namespace
