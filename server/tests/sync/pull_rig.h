// What the pull tests share: a real database file with the whole schema, the fake cloud with
// the fixture branch's read routes, a cloud client whose branch the test can change, the
// profile cache in memory, the event bus with every message kept, and the bootstrap pull
// service over them.
#pragma once

#include "api_client/tests/cloud_client_fixture.h"
#include "core/models/reservation.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/reservations_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/profile_cache.h"
#include "server/sync/bootstrap_pull_service.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_database.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::test {

// A client of the fake cloud that sends each request once, naming the rig's branch of the
// moment.
inline std::shared_ptr<CloudClient> pullRigClient(const std::string& baseUrl,
                                                  std::shared_ptr<MemoryTokens> tokens,
                                                  std::shared_ptr<std::string> branch) {
    CloudClientSettings s;
    s.http.baseUrl = baseUrl;
    s.http.connectTimeout = s.http.sendTimeout = s.http.receiveTimeout =
        std::chrono::milliseconds(10'000);
    s.retry.maxRetries = 0;
    // The last callback looks through the shared pointer when it is called, so assigning a new
    // value to the string changes the branch without building another client.
    return std::make_shared<CloudClient>(
        std::move(s), std::move(tokens), []() -> QCoro::Task<bool> { co_return false; },
        [branch] { return *branch; });
}

// Members initialise in the order declared: the cloud must precede the branch built on it, and the
// preferences the profile cache. The bus listener and the service hold addresses inside the rig,
// so it has to stay in one place while they are in use. The rig's own reference to the service,
// declared last, is released first, before the clock and database it points at.
struct PullRig {
    TempDatabase temp{db::appSchemaHooks()};
    FixedClock clock{DateTime::now()};
    FakeCloud cloud;
    FakeCloudBranch branch{cloud};
    std::shared_ptr<MemoryTokens> tokens = std::make_shared<MemoryTokens>();
    std::shared_ptr<std::string> branchId = std::make_shared<std::string>("branch-1");
    std::shared_ptr<CloudClient> client;
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<ProfileCache> profileCache = std::make_shared<ProfileCache>(prefs);
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    // Filled by the listener for the rig's whole life; nothing here empties it, so messages of
    // earlier pulls and earlier services stay in.
    std::vector<WsMessage> events;
    std::shared_ptr<BootstrapPullService> service;

    PullRig() {
        branch.addPullRoutes(cloud);
        tokens->set("token-1", 3600);
        client = pullRigClient(cloud.baseUrl(), tokens, branchId);
        // Listening starts before the service is built, so a message sent while it is being built
        // would be kept too.
        bus->listen(bus.get(), [this](const WsMessage& m) { events.push_back(m); });
        build();
    }

    // The service as the container builds it for the branch (none: no branch selected).
    void build(std::optional<std::string> branchOf = std::string("branch-1")) {
        // A second call stands for a restart: the old service is disposed before its successor
        // exists, while the database, client, profile cache and bus carry over with what they
        // hold.
        if (service) service->dispose();
        *branchId = branchOf.value_or("");
        service =
            std::make_shared<BootstrapPullService>(BootstrapPullDeps{.database = database(),
                                                                     .client = client,
                                                                     .profileCache = profileCache,
                                                                     .deviceId = "server-1",
                                                                     .branchId = branchOf,
                                                                     .bus = bus,
                                                                     .clock = &clock});
    }

    // The deleter does nothing because the temporary database keeps ownership; the pointer must
    // not be used after the rig is gone.
    std::shared_ptr<db::AppDatabase> database() {
        return std::shared_ptr<db::AppDatabase>(&temp.db(), [](db::AppDatabase*) {});
    }
    template <typename F> auto run(F action) { return temp.run(std::move(action)); }
    // Reads the first column of the first row. -1 means no row came back, which a count of 0 does
    // not. The closure takes its own copies of the text and the arguments.
    template <typename... Args> std::int64_t scalar(std::string sql, Args... args) {
        return run([sql, args...](db::Db& c) {
            auto st = c.query(sql, args...);
            return st.step() ? st.int64At(0) : std::int64_t{-1};
        });
    }
    // SQL cannot bind a table name, so it is joined into the text; the table needs a deleted
    // column.
    std::int64_t live(const std::string& table) {
        return scalar("SELECT COUNT(*) FROM " + table + " WHERE deleted = 0");
    }

    // Uses the service of the latest build().
    BootstrapPullResult pull(bool force = false) {
        return runTask(service->pullAll(force), 60'000);
    }

    // Writes only the outbox entry, with an empty JSON object as its payload; a test that also
    // needs the entity's row seeds it separately.
    void enqueue(const std::string& type, const std::string& id) {
        run([this, type, id](db::Db& c) {
            db::OutboxDao(clock).enqueue(c, type, id, "create", "{}");
        });
    }
    void seedReservation(const Reservation& r, bool synced) {
        run([this, r, synced](db::Db& c) {
            db::ReservationsDao{}.upsert(c, r);
            // Marked after the upsert, since the row has to exist for its id to be found.
            if (synced) db::ReservationsDao{}.markSynced(c, r.id, clock.now());
        });
    }
    std::optional<Reservation> reservation(const std::string& id) {
        return run([id](db::Db& c) { return db::ReservationsDao{}.findById(c, id); });
    }
    // False for a live row and also for a missing one, where scalar gives -1.
    bool reservationDeleted(const std::string& id) {
        return scalar("SELECT deleted FROM reservations WHERE id = ?", id) == 1;
    }

    std::vector<WsMessage> eventsOf(const std::string& type) {
        // Lets the event loop run briefly first, so messages still queued there are counted.
        spinFor(20);
        std::vector<WsMessage> out;
        for (const WsMessage& m : events) {
            if (m.type == type) out.push_back(m);
        }
        return out;
    }
    std::vector<FakeRequest> requestsUnder(const std::string& prefix) {
        std::vector<FakeRequest> out;
        for (const FakeRequest& r : cloud.requests()) {
            // A plain text prefix: "/orders" also matches "/orders-archive".
            if (r.path.starts_with(prefix)) out.push_back(r);
        }
        return out;
    }
};

// A cloud reservation of today at `hhmm` local, in the fixture's UTC text.
inline OrderedJson pullCloudReservation(const std::string& id, const std::string& hhmm = "19:00",
                                        const std::string& status = "CONFIRMED",
                                        const std::string& guest = "Guest") {
    // Text that does not parse as HH:mm gives an invalid time, which Qt turns into midnight.
    const QDateTime at(QDate::currentDate(),
                       QTime::fromString(QString::fromStdString(hhmm), "HH:mm"));
    // The format carries no zone, so the "Z" is right only because of toUTC(). At UTC+5, "19:00"
    // becomes 14:00:00.000Z, and "02:00" becomes 21:00:00.000Z of the previous day. Every
    // reservation made here names the same table, tbl-0.
    return OrderedJson{
        {"id", id},
        {"tableIds", OrderedJson::array({"tbl-0"})},
        {"guestName", guest},
        {"guestPhone", "+998900000001"},
        {"partySize", 2},
        {"reservedAt", at.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzz").toStdString() + "Z"},
        {"status", status}};
}

}  // namespace kelmor::test
