// The printing services as the container builds them: a branch database file holding the
// printer groups, the configuration in the platform stores, the event bus, and a printer on a
// loopback TCP port receiving what the real renderer made.
#include "server/bootstrap/print_providers.h"

#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/app_version.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "printing/src/dispatch/print_dispatcher.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/core/config/server_config_controller.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/print_dispatcher_service.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

namespace keys = config_keys;
using Json = nlohmann::ordered_json;
using test::runTask;
using test::spinFor;
using test::spinUntil;

// Each test builds a PrintShell, which saves one printer group aimed at a fake TCP printer and
// subscribes to the event bus. The test then calls service(), which builds the dispatcher service
// and waits for its printer, and sends jobs as "print.requested" messages. Results come back on
// two separate paths: "print.status" payloads gathered in statuses, and the bytes the fake printer
// received. Neither is there the moment a job is sent, so the tests spin the event loop until a
// condition holds.
class PrintAppVersion final : public AppVersion {
public:
    explicit PrintAppVersion(std::string version) : version_(std::move(version)) {}
    std::string version() const override { return version_; }
    std::string buildNumber() const override { return "1"; }

private:
    std::string version_;
};

struct PrintShell {
    test::TempDir dir;
    test::FakeTcpPrinter printer;
    // The phone sits in the preferences before anything is built from the container, so it can
    // show up on paper although no job carries it.
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>(
        std::map<std::string, PreferenceValue>{{keys::kShopPhone, "+998 71 200 00 00"}});
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<db::AppDatabase> database;
    ServiceContainer container;
    std::shared_ptr<EventBus> bus;
    std::vector<Json> statuses;
    // Receiver handed to the bus together with the handler that appends to statuses. Declared
    // last, it is destroyed before statuses and bus.
    QObject listener;

    // The order matters: the stores, the database and the version are put into the container
    // before the first get(), so that what is built from it uses these and not the platform's own.
    // The version given here is the one the printed header is checked against.
    explicit PrintShell(const std::string& version = "4.5.6")
        : database(std::make_shared<db::AppDatabase>(
              [file = dir.file("kelmor_pos.db")] { return file; }, db::appSchemaHooks())) {
        usePlatformStores(container, prefs, secure);
        container.provide<db::AppDatabase>(databaseProvider(), database);
        container.provide<AppVersion>(appVersionProvider(),
                                      std::make_shared<PrintAppVersion>(version));
        saveTill(printer.port());
        bus = runTask(container.get(eventBusProvider()));
        // The handler captures this, so a shell must stay where it was built. Messages of other
        // types, and status messages without a payload, are dropped.
        bus->listen(&listener, [this](const WsMessage& m) {
            if (m.type == "print.status" && m.payload) statuses.push_back(*m.payload);
        });
    }
    // The service is stopped while its database is still open, because its printers come from
    // there. peek() may answer null, which skips the stop for a shell whose service was not built.
    // The directory is the first member and therefore goes last, after the database file was
    // closed.
    ~PrintShell() {
        if (auto service = container.peek(printDispatcherProvider())) runTask(service->stop());
        if (!database->isClosed()) runTask(database->close());
    }

    // Saves under the fixed id "till", so a second call with another port replaces the group
    // instead of adding one. The count of one printer that the tests wait for depends on that.
    void saveTill(quint16 port) {
        PrinterGroup till{.id = "till", .name = "Till", .kind = PrinterGroupKind::receipt};
        till.printers.push_back(
            PrinterConfig{.id = "T1",
                          .name = "Till printer",
                          .role = PrinterRole::receipt,
                          .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = port}}});
        runTask(DatabasePrinterGroupStore(database).save(till));
    }
    // Waits for exactly one printer, so a job requested afterwards has something to match. The
    // check is an EXPECT: a timeout marks the test as failed but the service is still returned.
    std::shared_ptr<PrintDispatcherService> service() {
        auto s = runTask(container.get(printDispatcherProvider()));
        // The groups arrive from the database after the build.
        EXPECT_TRUE(spinUntil([&] { return s->dispatcher().printers().size() == 1; }));
        return s;
    }
    void request(const Json& job) {
        bus->emitMessage(WsMessage{.type = "print.requested", .payload = job});
    }
    // Finds the first status stored for the job, or null while there is none. A status without
    // "jobId" reads as JSON null and matches no id. The pointer goes into the vector, so it must
    // not be kept across another spin of the loop, where a new status may move the elements.
    const Json* statusOf(const std::string& jobId) const {
        for (const Json& s : statuses)
            if (s.value("jobId", Json()) == jobId) return &s;
        return nullptr;
    }
};

TEST(PrintProviders, AReceiptPrintsOnTheGroupsPrinterWithTheShopHeader) {
    PrintShell shell;
    shell.service();
    shell.request({{"id", "R1"},
                   {"type", "receipt"},
                   {"payload", {{"shopName", "Own Shop"}, {"orderNumber", 17}}}});
    ASSERT_TRUE(spinUntil([&] { return shell.statusOf("R1") != nullptr; }));
    const Json& status = *shell.statusOf("R1");
    EXPECT_EQ(status["status"], "completed") << status.dump();
    EXPECT_EQ(status["printerId"], "T1");

    // The status and the bytes arrive independently, so a completed job does not yet mean that the
    // fake printer has collected its paper.
    ASSERT_TRUE(spinUntil([&] { return shell.printer.received().size() == 1; }));
    const QByteArray paper = shell.printer.received()[0];
    EXPECT_TRUE(paper.contains("Own Shop")) << "the job's own name stays";
    EXPECT_TRUE(paper.contains("+998 71 200 00 00")) << "the configured phone is added";
    EXPECT_TRUE(paper.contains("4.5.6")) << "the running version is added";
}

// The header carries no version when the platform knows none.
TEST(PrintProviders, AnUnknownVersionIsLeftOut) {
    PrintShell shell("");
    shell.service();
    shell.request({{"id", "R1"}, {"type", "receipt"}, {"payload", {{"shopName", "Own Shop"}}}});
    ASSERT_TRUE(spinUntil([&] { return shell.printer.received().size() == 1; }));
    const QByteArray paper = shell.printer.received()[0];
    EXPECT_TRUE(paper.contains("Own Shop"));
    EXPECT_FALSE(paper.contains("v4.5.6"));
    // A line with a lone "v" would mean that the version prefix was printed with nothing behind
    // it.
    EXPECT_FALSE(paper.contains("\nv\n"));
}

// Changing a setting reloads the configuration; the dispatcher with its queues stays, and the
// bill switch counts from the next bill.
TEST(PrintProviders, TheBillSwitchFollowsTheSettingWithoutARebuild) {
    PrintShell shell;
    const auto service = shell.service();
    auto controller = runTask(shell.container.get(serverConfigControllerProvider()));

    // Waits until the reloaded configuration shows the value. Without this a bill sent right after
    // the update could still be judged by the old setting. The null test covers the time in which
    // the provider has no configuration to show.
    auto configSays = [&](bool on) {
        return spinUntil([&] {
            auto config = shell.container.peek(serverConfigProvider());
            return config && config->preReceiptEnabled == on;
        });
    };
    runTask(controller->updatePreReceiptEnabled(false));
    ASSERT_TRUE(configSays(false));
    shell.request({{"id", "B1"}, {"type", "preReceipt"}, {"payload", Json::object()}});
    ASSERT_TRUE(spinUntil([&] { return shell.statusOf("B1") != nullptr; }));
    // The whole payload is compared, so an extra field such as "printerId" would fail too. Zero
    // attempts means the bill was refused before it was tried on a printer. The key order counts
    // as well, since ordered_json compares objects in their stored order.
    EXPECT_EQ(*shell.statusOf("B1"),
              (Json{{"jobId", "B1"},
                    {"status", "failed"},
                    {"error", "Pre-chek chop etish o'chirilgan (Chek sozlamalari)"},
                    {"attempts", 0}}));
    // Equal pointers show that the same service object is still in place after the reload.
    EXPECT_EQ(shell.container.peek(printDispatcherProvider()), service);

    runTask(controller->updatePreReceiptEnabled(true));
    ASSERT_TRUE(configSays(true));
    shell.request({{"id", "B2"}, {"type", "preReceipt"}, {"payload", Json::object()}});
    ASSERT_TRUE(spinUntil([&] { return shell.statusOf("B2") != nullptr; }));
    EXPECT_EQ((*shell.statusOf("B2"))["status"], "completed");
    EXPECT_EQ(shell.container.peek(printDispatcherProvider()), service);
    // One job on paper settles both bills: B2 was printed and the refused B1 sent nothing.
    EXPECT_TRUE(spinUntil([&] { return shell.printer.received().size() == 1; }));
}

// The printers come from the groups in the database: a group moved to another printer is
// followed, a removed one leaves the receipts without a printer.
TEST(PrintProviders, ThePrintersFollowTheGroupsInTheDatabase) {
    PrintShell shell;
    const auto service = shell.service();
    test::FakeTcpPrinter other;
    shell.saveTill(other.port());
    // The count was already one before the move, so the port has to be compared to know that the
    // new group has arrived.
    ASSERT_TRUE(spinUntil([&] {
        const auto& printers = service->dispatcher().printers();
        return printers.size() == 1 &&
               std::get<TcpPrinterTransport>(printers[0].transport.settings).port == other.port();
    }));
    shell.request({{"id", "R1"}, {"type", "receipt"}, {"payload", Json::object()}});
    ASSERT_TRUE(spinUntil([&] { return other.received().size() == 1; }));
    EXPECT_TRUE(shell.printer.received().empty());

    runTask(DatabasePrinterGroupStore(shell.database).remove("till"));
    // R2 may only be sent once the list is empty, otherwise it could still be printed on the
    // second printer.
    ASSERT_TRUE(spinUntil([&] { return service->dispatcher().printers().empty(); }));
    shell.request({{"id", "R2"}, {"type", "receipt"}, {"payload", Json::object()}});
    ASSERT_TRUE(spinUntil([&] { return shell.statusOf("R2") != nullptr; }));
    EXPECT_EQ((*shell.statusOf("R2"))["status"], "failed");
    EXPECT_TRUE((*shell.statusOf("R2"))["error"].get<std::string>().starts_with(
        "No matching printer for "));
}

}  // namespace
}  // namespace kelmor
