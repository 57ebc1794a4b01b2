// Makes a branch's database file with a long history, for the benchmarks that need a big file.
// The built server program writes one day of a branch over HTTP, as its terminals do: cashier
// sessions opened and closed, orders with their lines taken, made ready, completed and paid, a
// few cancelled, and whatever the program writes with them (status events, outbox entries,
// order locks, idempotency keys). That day, yesterday, is then copied back in time, day after
// day, its ids made new and its times moved by whole days, until the file holds the orders
// asked for; the history ends yesterday, today is the benchmark's own.
//
//   history_file_maker --out FILE [--orders N] [--days D] [--terminals T] [--pending-days P]
//                      [--oldest-last]
//
//   --orders N        orders in all (default 100000), spread evenly over the days
//   --days D          days of history ending yesterday (default 92)
//   --terminals T     tills writing the template day side by side (default 4)
//   --pending-days P  the newest P days keep their outbox entries and carry no cloud marks, as
//                     work the cloud has not taken yet (default 1: yesterday's); older days are as
//                     the drainer leaves delivered work: no outbox entries, the records marked
//                     with the cloud's sequence numbers and sync times
//   --oldest-last     the days are stored newest first, so the oldest rows sit last in storage
//                     order, as after a restore or an import
//
// The 92-day file of 100,000 orders and the three-year file of a million:
//   history_file_maker --out big100k.db --orders 100000 --days 92
//   history_file_maker --out big1m.db --orders 1000000 --days 1095 --oldest-last
// The file is the server's "kelmor_pos.db": copy it into a home's data folder to start on it.
#include "bench/support/blocking_http_client.h"
#include "core/models/category.h"
#include "core/models/product.h"
#include "core/models/restaurant_table.h"
#include "core/models/room.h"
#include "core/models/user.h"
#include "core/utils/date_time.h"
#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/rooms_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/all_tables.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "tests/support/event_loop.h"
#include "tests/support/server_home.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QUuid>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// Products go round the categories by index, so each category gets 200 / 20 = 10 of them.
constexpr int kCategories = 20;
// productId wraps at this count. It has to stay a multiple of 40, the length of the price cycle,
// or the prices orderLines works out would stop matching the seeded ones.
constexpr int kProducts = 200;
constexpr int kWaiters = 20;
// Each till has a block of tables to itself, so tills writing side by side do not seat orders at
// each other's tables.
constexpr int kTablesPerTerminal = 12;
// Tills the file has staff and tables for, at least: the benchmarks' terminals write beside the
// history on their own sessions.
constexpr int kTills = 10;
// Multiplied by a number of days to move stored epoch times; DayShift::text moves the dates inside
// texts by the calendar instead.
constexpr std::int64_t kDaySeconds = 86'400;
// The template day is yesterday: open from 09:00 to 23:00 local time, each order paid 40 minutes
// after it was taken.
constexpr int kOpensAtHour = 9;
// The day's end is its start plus these 50,400 seconds.
constexpr std::int64_t kOpenSeconds = 14 * 3600;
// Also taken off the span over which orders are spread, so that the last one is still paid before
// the sessions close.
constexpr std::int64_t kPaidAfter = 40 * 60;

// The defaults are what a run with --out alone uses. The orders are a target: run() rounds them up
// to the same whole number for each day.
struct Options {
    std::string out;
    long orders = 100'000;
    int days = 92;
    int terminals = 4;
    int pendingDays = 1;
    bool oldestLast = false;
};

// Exits with 2, where a failure while making the file ends with 1. Being noreturn, it lets the
// lambdas in parseOptions call it without returning a value afterwards.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "history_file_maker: " << why
              << "\nusage: history_file_maker --out FILE [--orders N] [--days D] [--terminals T]"
                 " [--pending-days P] [--oldest-last]\n";
    std::exit(2);
}

// Walks the arguments from 1, past the program's name. Any mistake ends the program through
// usage(), so the caller gets options that passed their lower bounds.
Options parseOptions(const QStringList& args) {
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString arg = args[i];
        // Moves the loop's own index on, so the value is consumed here and is not read as an
        // option on the next turn.
        auto value = [&]() -> QString {
            if (i + 1 >= args.size()) usage(arg.toStdString() + " needs a value");
            return args[++i];
        };
        // Text that is not wholly a number, or does not fit a long, clears ok and is refused like
        // a number below the lower bound.
        auto number = [&](long low) {
            bool ok = false;
            const long n = value().toLong(&ok);
            if (!ok || n < low)
                usage(arg.toStdString() + " needs a number of at least " + std::to_string(low));
            return n;
        };
        if (arg == "--out") {
            o.out = value().toStdString();
        } else if (arg == "--orders") {
            o.orders = number(1);
        } else if (arg == "--days") {
            o.days = static_cast<int>(number(1));
        } else if (arg == "--terminals") {
            o.terminals = static_cast<int>(number(1));
        } else if (arg == "--pending-days") {
            o.pendingDays = static_cast<int>(number(0));
        } else if (arg == "--oldest-last") {
            o.oldestLast = true;
        } else {
            usage("unknown argument " + arg.toStdString());
        }
    }
    if (o.out.empty()) usage("--out is required");
    return o;
}

// Gives the 36-character lower-case form with dashes. isUuid accepts that form alone, so an id
// written otherwise would not be renewed in the copies.
std::string uuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

std::string isoUtc(std::int64_t epochSeconds) {
    return DateTime::fromEpochSeconds(epochSeconds, true).toIsoString();
}

// Wraps, so callers may pass any non-negative number: 213 gives product-13.
std::string productId(int i) {
    return "product-" + std::to_string(i % kProducts);
}
std::string waiterId(int i) {
    return "waiter-" + std::to_string(i % kWaiters);
}
// Counts from 1 and does not wrap: terminal 0 is cashier-1. seedBranch must therefore make at
// least as many cashiers as there are tills.
std::string cashierId(int terminal) {
    return "cashier-" + std::to_string(terminal + 1);
}
// Terminal 0 is pos-01. The buffer has room for the longest int after the four-character prefix.
std::string deviceOf(int terminal) {
    char name[16];
    std::snprintf(name, sizeof name, "pos-%02d", terminal + 1);
    return name;
}
// Picks from the till's own block: terminal 1 with j = 14 gives 12 + 2 + 1, table-15. The
// numbering from 1 matches the ids seedBranch makes.
std::string tableId(int terminal, int j) {
    return "table-" + std::to_string(terminal * kTablesPerTerminal + j % kTablesPerTerminal + 1);
}

// ---- the menu, staff and floor, as the cloud's pull leaves them ----

void seedBranch(const std::string& file, int tills) {
    // Opening through the app's own schema hooks gives the file the tables the server expects. The
    // database is closed at the end of the function, before the server is started on the same
    // file.
    db::AppDatabase database([file] { return file; }, db::appSchemaHooks());
    const DateTime now = DateTime::now();
    // Four tills still get staff and tables for ten, that is 10 cashiers and 120 tables; twelve
    // tills get 12 and 144.
    const int terminals = std::max(tills, kTills);
    // Captures by value, because the lambda is moved into the transaction and should not lean on
    // this function's locals. All the rows go in as one transaction.
    auto seed = [now, terminals](db::Db& c) {
        std::vector<Category> categories;
        for (int i = 0; i < kCategories; ++i) {
            categories.push_back(Category{.id = "category-" + std::to_string(i),
                                          .deviceId = "server",
                                          .name = "Category " + std::to_string(i),
                                          .sortOrder = i});
        }
        db::CategoriesDao{}.upsertAll(c, categories);
        for (int i = 0; i < kProducts; ++i) {
            // The name and the price follow from the index, and orderLines works them out again by
            // the same formula instead of reading them back. Change both places together.
            db::ProductsDao{}.upsert(
                c, Product{.id = productId(i),
                           .deviceId = "server",
                           .name = "Dish " + std::to_string(i),
                           .price = 15000.0 + 1000.0 * (i % 40),
                           .categoryId = "category-" + std::to_string(i % kCategories)});
        }
        // The ids come from cashierId, which the tills use to open sessions and sign their
        // requests.
        for (int t = 0; t < terminals; ++t) {
            db::UsersDao{}.upsert(
                c, User{.id = cashierId(t),
                        .deviceId = "server",
                        .name = "Cashier " + std::to_string(t + 1),
                        .role = UserRole::cashier,
                        .permissions = {"orders.orders.create_takeaway", "orders.orders.edit",
                                        "orders.orders.edit_others"}});
        }
        for (int i = 0; i < kWaiters; ++i) {
            db::UsersDao{}.upsert(c, User{.id = waiterId(i),
                                          .deviceId = "server",
                                          .name = "Waiter " + std::to_string(i + 1),
                                          .role = UserRole::waiter,
                                          .permissions = {"orders.orders.edit"}});
        }
        db::RoomsDao{}.upsertAll(c, {Room{.id = "room-main",
                                          .name = "Main hall",
                                          .capacity = 200,
                                          .createdAt = now,
                                          .updatedAt = now}});
        // Runs from 1 to the last table inclusive, covering what tableId can return for these
        // terminals.
        for (int i = 1; i <= terminals * kTablesPerTerminal; ++i) {
            db::RestaurantTablesDao{}.upsert(c, RestaurantTable{.id = "table-" + std::to_string(i),
                                                                .deviceId = "server",
                                                                .roomId = "room-main",
                                                                .number = i,
                                                                .section = "room-main",
                                                                .capacity = 4,
                                                                .createdAt = now,
                                                                .updatedAt = now});
        }
    };
    // Waits for the transaction to finish before the database is closed on the next line.
    test::runTask(database.transaction(std::move(seed)), 60'000);
    test::runTask(database.close(), 60'000);
}

// ---- the template day, written by the program ----

struct Day {
    std::int64_t start = 0;  // epoch seconds
    std::int64_t end = 0;
    int orders = 0;
};

// Looked up by the views of a text as it is scanned, without a copy of each.
struct TextHash {
    using is_transparent = void;
    // Lookup by string_view needs both this transparent hash and equal_to<>. It works because the
    // standard gives a string and a view of the same characters equal hashes.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IdSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Every id the tills made for the day: the copies give each of them a new one.
struct MadeIds {
    // Guards the set while the till threads add to it. The copying reads ids without the lock,
    // which is sound because the threads have been joined by then.
    std::mutex mutex;
    IdSet ids;
    void add(const std::string& id) {
        const std::lock_guard lock(mutex);
        ids.insert(id);
    }
};

// Apart from the random line ids, everything follows from the serial, so runs give the same
// orders. Serial 5 has 2 lines: product 35 at 50,000 plus a 3,000 modifier, three times, 159,000;
// and product 48 at 23,000, once. The new line ids are appended to lineIds for the caller to
// register.
Json orderLines(int serial, std::vector<std::string>& lineIds) {
    Json lines = Json::array();
    // Between 2 and 6 lines.
    const int count = 2 + serial % 5;
    for (int line = 0; line < count; ++line) {
        const int product = serial * 7 + line * 13;
        const std::int64_t quantity = 1 + (serial + line) % 3;
        // The product number is not wrapped here, yet the price equals the seeded one, since 200
        // is a multiple of 40: product 213 and Dish 13 both come to 28,000.
        const double unitPrice = 15000.0 + 1000.0 * (product % 40);
        const bool withModifier = line % 2 == 0;
        const double modifiers = withModifier ? 3000.0 : 0.0;
        lineIds.push_back(uuid());
        Json item{{"id", lineIds.back()},
                  {"productId", productId(product)},
                  {"productName", "Dish " + std::to_string(product % kProducts)},
                  {"unitPrice", unitPrice},
                  {"quantity", quantity},
                  {"totalPrice", (unitPrice + modifiers) * static_cast<double>(quantity)},
                  {"modifiers", Json::array()},
                  {"modifiersTotal", modifiers}};
        if (withModifier) {
            item["modifiers"].push_back(Json{{"groupId", "g-extras"},
                                             {"groupName", "Extras"},
                                             {"optionId", "o-cheese"},
                                             {"optionName", "Cheese"},
                                             {"price", modifiers}});
        }
        // Every fourth serial carries a note, on its first line.
        if (line == 0 && serial % 4 == 0) item["note"] = "No onion";
        lines.push_back(std::move(item));
    }
    return lines;
}

class Till {
public:
    // Each till is built inside its own thread with a client of its own; made is the one thing the
    // tills share, and it must outlive them.
    Till(std::uint16_t port, int terminal, MadeIds& made)
        : client_(port), terminal_(terminal), device_(deviceOf(terminal)), made_(made) {}

    // The till's share of the day: a session, its orders one after the other, the close.
    void work(const Day& day, int first, int count, int every) {
        // The tills choose the session's id themselves, so the orders can name it and it is known
        // to the copying without reading it back.
        const std::string session = uuid();
        made_.add(session);
        // The session opens ten minutes before the day starts, ahead of its first order.
        send("POST", "/api/v1/pos/sessions/open", {},
             Json{{"id", session},
                  {"employeeId", cashierId(terminal_)},
                  {"openingCash", 500000.0},
                  {"openedAt", isoUtc(day.start - 600)}},
             201);
        // Starts from the opening cash and gathers the cash payments, so the amount counted at the
        // close agrees with what the session took in.
        double cash = 500000.0;
        for (int n = 0; n < count; ++n) {
            // The tills deal the serials out like cards: with four tills, till 1 takes 1, 5, 9 and
            // so on. Together they cover 0 to orders - 1 once each.
            const int serial = first + n * every;
            // Spreads the orders evenly over the opening time less the 40 minutes to payment,
            // 48,000 seconds. With 1,087 orders, serial 1 is taken 44 seconds after opening and
            // serial 1,086 after 47,955, so it is paid at 50,355, before the close at 50,400. The
            // max keeps the divisor from being zero.
            const std::int64_t at =
                day.start + (day.end - day.start - kPaidAfter) * serial / std::max(1, day.orders);
            cash += order(session, serial, at);
        }
        // Sent after the last order has been paid or cancelled, since the till works through its
        // orders one at a time.
        send("POST", "/api/v1/pos/sessions/" + session + "/close", {},
             Json{{"actualCash", cash}, {"closedAt", isoUtc(day.end)}}, 200);
    }

private:
    // One order from its taking to its payment (or its cancellation); the cash it brought.
    double order(const std::string& session, int serial, std::int64_t at) {
        // The tests on the serial below decide the order's kind, waiter, outcome and payment, so
        // the mix is the same in each run.
        const std::string id = uuid();
        made_.add(id);
        std::vector<std::string> lineIds;
        const Json lines = orderLines(serial, lineIds);
        // readTemplate picks up ids from columns that hold nothing else. A line id sitting inside
        // a longer text is known to DayShift through this registration alone, and without it would
        // stay the same in each copy.
        for (const std::string& lineId : lineIds)
            made_.add(lineId);
        double total = 0.0;
        for (const Json& line : lines)
            total += line["totalPrice"].get<double>();
        // Three orders in four are dine-in; serials 3, 7, 11 and so on are takeaway and get no
        // table, guests or waiter.
        const bool dineIn = serial % 4 != 3;
        Json body{{"id", id},
                  {"status", "confirmed"},
                  {"orderType", dineIn ? "dineIn" : "takeaway"},
                  {"employeeId", cashierId(terminal_)},
                  {"cashierSessionId", session},
                  {"items", lines},
                  {"subtotal", total},
                  {"total", total},
                  {"createdAt", isoUtc(at)}};
        if (dineIn) {
            body["tableId"] = tableId(terminal_, serial);
            body["guestCount"] = 1 + serial % 6;
            // The same test on the serial chooses who reports the order ready below; keep the two
            // alike, so that a waiter signs for the orders that name one.
            if (serial % 3 != 0) body["waiterId"] = waiterId(serial);
        }
        const Json created = send("POST", "/api/v1/pos/orders", {}, body, 201);
        // The version the server answers with goes back as If-Match on the next status change.
        // Each later step needs the newest one, so the requests of an order cannot be reordered.
        std::int64_t version = created["version"].get<std::int64_t>();
        const std::string path = "/api/v1/pos/orders/" + id;
        const Json ready =
            send("PATCH", path + "/status", {{"If-Match", std::to_string(version)}},
                 Json{{"status", "ready"},
                      {"employeeId",
                       dineIn && serial % 3 != 0 ? waiterId(serial) : cashierId(terminal_)},
                      {"occurredAt", isoUtc(at + 15 * 60)}},
                 200);
        version = ready["version"].get<std::int64_t>();
        // One order in 33 is cancelled: serials 5, 38, 71 and so on. It goes through ready first,
        // then ends without a payment and adds nothing to the till's cash.
        if (serial % 33 == 5) {
            // The status change after the lock still sends the version from the ready answer, so
            // this relies on locking not changing the version.
            send("POST", path + "/lock", {}, Json{{"employeeId", cashierId(terminal_)}}, 200);
            send("PATCH", path + "/status", {{"If-Match", std::to_string(version)}},
                 Json{{"status", "cancelled"},
                      {"employeeId", cashierId(terminal_)},
                      {"occurredAt", isoUtc(at + 20 * 60)}},
                 200);
            return 0.0;
        }
        // Completed at the till before the payment is taken, so that the completion carries the
        // day's time; a payment that closed the order would stamp the time it was written.
        send("POST", path + "/lock", {}, Json{{"employeeId", cashierId(terminal_)}}, 200);
        send("PATCH", path + "/status", {{"If-Match", std::to_string(version)}},
             Json{{"status", "completed"},
                  {"employeeId", cashierId(terminal_)},
                  {"occurredAt", isoUtc(at + kPaidAfter)}},
             200);
        // Three payments in five are in cash, the rest by card.
        const bool cash = serial % 5 < 3;
        const std::string payment = uuid();
        made_.add(payment);
        Json paid{{"id", payment},
                  {"orderId", id},
                  {"amount", total},
                  {"method", cash ? "cash" : "card"},
                  {"employeeId", cashierId(terminal_)},
                  {"createdAt", isoUtc(at + kPaidAfter)}};
        // Cash is handed over exactly, so there is no change and the drawer grows by the order's
        // total.
        if (cash) {
            paid["receivedAmount"] = total;
            paid["changeAmount"] = 0.0;
        }
        send("POST", "/api/v1/pos/payments", {}, paid, 201);
        // A card payment brings nothing into the drawer, so counting it here would make the
        // closing amount too high.
        return cash ? total : 0.0;
    }

    Json send(const std::string& method, const std::string& target,
              std::vector<std::pair<std::string, std::string>> headers, const Json& body,
              int expected) {
        // Each request gets a fresh key, so the server does not take one for a repeat of another.
        // The key is registered like the record ids, so that copied rows holding it get a new one
        // per day.
        const std::string key = uuid();
        made_.add(key);
        headers.emplace_back("X-Device-Id", device_);
        headers.emplace_back("Idempotency-Key", key);
        headers.emplace_back("Content-Type", "application/json");
        const bench::HttpAnswer answer = client_.request(method, target, headers, body.dump());
        // Any other status ends this till's work at once; the exception is caught in the till's
        // thread and reported after the server has stopped.
        if (answer.status != expected) {
            throw std::runtime_error(method + " " + target + " answered " +
                                     std::to_string(answer.status) + ": " + answer.body);
        }
        // With exceptions off, a body that is not JSON gives a discarded value instead of
        // throwing. That suits the calls that ignore the answer; the ones that read a version need
        // a proper object.
        return Json::parse(answer.body, nullptr, false);
    }

    bench::BlockingHttpClient client_;
    int terminal_;
    std::string device_;
    MadeIds& made_;
};

// A refused connection is the normal answer while the server is still starting, so an exception
// counts as not ready. Each try makes a new client and keeps nothing from a failed one.
bool healthy(std::uint16_t port) {
    try {
        bench::BlockingHttpClient client(port);
        return client.request("GET", "/health", {}).status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

// Starts the program on the home's file, has the tills write the day, stops it.
void writeTemplateDay(const test::ServerHome& home, const Day& day, int terminals, MadeIds& made) {
    QProcess server;
    server.setProcessEnvironment(home.environment());
    // The output goes to the null device and a file, not to pipes: this thread is busy joining the
    // tills, and a pipe nobody reads could fill up and stall the server.
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(home.path("server.err"));
    server.start(KELMOR_SERVER_BINARY, {});
    // The server gets a minute to answer, asked every 50 milliseconds.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
    while (!healthy(home.restPort)) {
        if (SteadyClock::now() > deadline || server.state() == QProcess::NotRunning)
            throw std::runtime_error("the server did not answer /health");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::thread> tills;
    std::mutex failureMutex;
    std::string failure;
    for (int t = 0; t < terminals; ++t) {
        // Takes t by value, because the loop changes it while the thread runs. The other captures
        // are references to locals, which is why all the threads are joined before the function
        // goes on.
        tills.emplace_back([&, t] {
            try {
                Till till(home.restPort, t, made);
                // The number of serials that fall to till t, rounded up: 10 orders over 4 tills
                // give 3, 3, 2 and 2. A till with no serial left gets 0 and still opens and closes
                // its session.
                const int count = (day.orders - t + terminals - 1) / terminals;
                till.work(day, t, count, terminals);
            } catch (const std::exception& e) {
                // An exception leaving a thread would end the whole program, so it is turned into
                // a text here. The first one is kept; the other tills carry on until they finish
                // or fail.
                const std::lock_guard lock(failureMutex);
                if (failure.empty()) failure = deviceOf(t) + ": " + e.what();
            }
        });
    }
    for (std::thread& till : tills)
        till.join();
    // The server is asked to stop and given a minute before it is killed, so it can finish with
    // the database file that is read next.
    server.terminate();
    if (!server.waitForFinished(60'000)) {
        server.kill();
        server.waitForFinished(10'000);
    }
    // Thrown after the threads are joined and the server is stopped, so a failed day leaves
    // neither running.
    if (!failure.empty()) throw std::runtime_error(failure);
}

// ---- copying the day back in time ----

class Sqlite {
public:
    // Owns one connection for the object's life and turns SQLite's error codes into exceptions.
    explicit Sqlite(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("open " + path);
    }
    // The v2 close puts off the real closing while statements are still open, whereas the plain
    // close would refuse.
    ~Sqlite() { sqlite3_close_v2(db_); }
    // A copy would close the same handle twice.
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    // For statements whose rows are not wanted: with no callback they are dropped. SQLite
    // allocates the message, so it is copied and freed before the throw.
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(sql + ": " + text);
        }
    }
    // The statement belongs to the caller, who has to finalize it.
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            fail("prepare " + sql);
        return st;
    }
    // Reads the connection's latest error, so it must be called straight after the failing call,
    // before another one replaces the message.
    [[noreturn]] void fail(const std::string& what) {
        throw std::runtime_error(what + ": " + sqlite3_errmsg(db_));
    }
    std::int64_t count(const std::string& table) {
        sqlite3_stmt* st = prepare("SELECT COUNT(*) FROM \"" + table + "\"");
        // COUNT without GROUP BY gives one row even for an empty table, so a single step is
        // enough.
        sqlite3_step(st);
        const std::int64_t n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    }

private:
    sqlite3* db_ = nullptr;
};

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

// What the drainer leaves on a record once the cloud took it.
enum class Mark { none, cloudLsn, syncedAt };

// One table of the template day held in memory. columns, kinds, marks and each row run in
// parallel, in the order SELECT * returned the columns, so one index serves them all; -1 stands
// for no such column.
struct TemplateTable {
    std::string name;
    std::vector<std::string> columns;
    std::vector<db::ColumnKind> kinds;
    std::vector<Mark> marks;
    // The column left NULL on insert, so that SQLite hands out a new key.
    int autoKey = -1;
    int syncedFrom = -1;  // the column whose time a sync mark follows
    bool outbox = false;
    // In rowid order, which is the order they are inserted again for each day.
    std::vector<std::vector<Value>> rows;
};

// The copied tables, in the order a day writes them.
constexpr std::string_view kCopied[] = {"shifts", "orders", "order_status_events", "payments",
                                        "outbox_entries"};

// Tells whether 36 characters starting at `at` have the form of an id, in lower case. It does not
// look at what follows, so a caller wanting the whole text to be one must check the length too.
bool isUuid(std::string_view s, std::size_t at) {
    if (at + 36 > s.size()) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = s[at + i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Does no bounds check; the caller makes sure that at + n lies within the text.
bool isDigits(std::string_view s, std::size_t at, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (s[at + i] < '0' || s[at + i] > '9') return false;
    }
    return true;
}

// "YYYY-MM-DD" followed by "T" or " " and "hh:": a date and time.
bool isDateTime(std::string_view s, std::size_t at) {
    // The length test comes first and keeps all the later indexes in range. Fourteen characters
    // are needed, as in "2024-05-01T09:", so a bare date is not taken for a time and stays
    // unshifted.
    return at + 14 <= s.size() && isDigits(s, at, 4) && s[at + 4] == '-' &&
           isDigits(s, at + 5, 2) && s[at + 7] == '-' && isDigits(s, at + 8, 2) &&
           (s[at + 10] == 'T' || s[at + 10] == ' ') && isDigits(s, at + 11, 2) && s[at + 13] == ':';
}

// The texts and times of the template day as they read `back` days earlier. A day later or
// earlier keeps its time of day: the branch's zone has no daylight saving, nor has UTC.
class DayShift {
public:
    // The number of days as eight hex digits, 91 giving "0000005b", takes the place of an id's
    // first eight characters. The new id depends on the old one and the day alone, so rows that
    // refer to each other still match after copying, while the copies of one id differ from day to
    // day.
    DayShift(const IdSet& made, int back) : made_(made), back_(back) {
        std::snprintf(prefix_, sizeof prefix_, "%08x", static_cast<unsigned>(back));
    }

    std::int64_t seconds(std::int64_t t) const { return t - back_ * kDaySeconds; }

    std::string text(std::string_view s) {
        // The newest day is the template itself: its ids and times go back unchanged.
        if (back_ == 0) return std::string(s);
        std::string out;
        out.reserve(s.size());
        // Everything before this position is already in out; unchanged stretches are appended in
        // one go when the next replacement comes.
        std::size_t copied = 0;
        // The bound keeps s[i + 8] and s[i + 4] in range. A text shorter than 14 characters has
        // room for neither an id nor a time and is returned as it is.
        for (std::size_t i = 0; i + 14 <= s.size();) {
            // The single dash is tested first, so that most positions are passed over without the
            // full check.
            if (s[i + 8] == '-' && isUuid(s, i)) {
                // An id that is not in the set belongs to something that is not copied per day, so
                // it keeps its value.
                if (made_.contains(s.substr(i, 36))) {
                    out.append(s.substr(copied, i - copied));
                    out.append(prefix_, 8);
                    // Eight characters have been replaced; the other 28 follow from the source
                    // with the next append.
                    copied = i + 8;
                }
                // Steps over the whole id, made or not, so that its digits are not examined as a
                // date.
                i += 36;
            } else if (s[i + 4] == '-' && isDateTime(s, i)) {
                out.append(s.substr(copied, i - copied));
                out.append(date(s.substr(i, 10)));
                // The ten characters of the date are replaced, while the hour and what follows are
                // copied as they stand.
                copied = i + 10;
                i += 14;
            } else {
                ++i;
            }
        }
        out.append(s.substr(copied));
        return out;
    }

private:
    const std::string& date(std::string_view ymd) {
        // Works out each date once per DayShift, as the same few dates recur through a day's rows.
        // A reference into a map stays valid when more dates are added.
        auto [it, fresh] = dates_.try_emplace(std::string(ymd));
        if (fresh) {
            std::tm day{};
            day.tm_year = std::stoi(std::string(ymd.substr(0, 4))) - 1900;
            day.tm_mon = std::stoi(std::string(ymd.substr(5, 2))) - 1;
            // May come to zero or less; timegm carries it into the month before. 2024-03-01 moved
            // back 2 days gives day -1 of March, which is 2024-02-28. timegm reads the fields as
            // UTC, so the machine's zone plays no part.
            day.tm_mday = std::stoi(std::string(ymd.substr(8, 2))) - back_;
            day.tm_hour = 12;
            const std::time_t t = timegm(&day);
            char text[16];
            std::strftime(text, sizeof text, "%Y-%m-%d", gmtime_r(&t, &day));
            it->second = text;
        }
        return it->second;
    }

    const IdSet& made_;
    int back_;
    // Eight digits and the closing zero.
    char prefix_[9];
    // From the date as written to the shifted one. It holds for one value of back_, so it cannot
    // be shared between days.
    std::map<std::string, std::string> dates_;
};

// Finds the program's own description of a table, which tells times from plain numbers. An unknown
// name throws, so a renamed table stops the run.
const db::TableSchema& describedTable(std::string_view name) {
    for (const db::TableSchema* table : db::allTables()) {
        if (table->name() == name) return *table;
    }
    throw std::runtime_error("no table " + std::string(name));
}

// Reads the whole table into memory and adds to made the ids the server gave its own records,
// which the tills never saw. All tables must be read before the first copy: a row may refer to an
// id found in a later table.
TemplateTable readTemplate(Sqlite& db, std::string_view name, MadeIds& made) {
    const db::TableSchema& schema = describedTable(name);
    TemplateTable table{.name = std::string(name), .outbox = name == "outbox_entries"};
    // Keeps the order in which the rows were written, and the copies are inserted in the same
    // order.
    sqlite3_stmt* st = db.prepare("SELECT * FROM \"" + table.name + "\" ORDER BY rowid");
    const int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) {
        const std::string column = sqlite3_column_name(st, c);
        const int described = schema.indexOfName(column);
        // Without a description there is no telling whether an integer is a time to be shifted, so
        // a column the schema does not know stops the run.
        if (described < 0) throw std::runtime_error(table.name + " has no column " + column);
        const db::ColumnSchema& info = schema.column(described);
        table.columns.push_back(column);
        table.kinds.push_back(info.kind());
        if (info.mode() == db::ColumnMode::AutoKey) table.autoKey = c;
        Mark mark = Mark::none;
        // Shifts get a sync time and no sequence number; order_status_events can carry both.
        if (column == "cloud_lsn" && name != "shifts") mark = Mark::cloudLsn;
        if (column == "synced_at" && (name == "shifts" || name == "order_status_events"))
            mark = Mark::syncedAt;
        table.marks.push_back(mark);
        // updated_at wins wherever it stands among the columns: it replaces an occurred_at found
        // earlier, and an occurred_at found later does not replace it.
        if (column == "updated_at" || (column == "occurred_at" && table.syncedFrom < 0))
            table.syncedFrom = c;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<Value> row;
        for (int c = 0; c < n; ++c) {
            switch (sqlite3_column_type(st, c)) {
                case SQLITE_INTEGER: row.emplace_back(sqlite3_column_int64(st, c)); break;
                case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(st, c)); break;
                case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
                default: {
                    // The length is taken from SQLite, so a text with a zero byte in it is kept
                    // whole.
                    std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
                    // The day's own records: their ids, and the keys of what they wrote.
                    const std::string& column = table.columns[static_cast<std::size_t>(c)];
                    // device_id names a till or the server and is the same on each day, so it is
                    // left out.
                    const bool idColumn =
                        column == "id" ||
                        (column.size() > 3 && column.ends_with("_id") && column != "device_id") ||
                        column.ends_with("_key");
                    // Ids such as waiter-3 or table-15 do not have this form. They stay out of the
                    // set, so that all the days refer to the same staff and tables.
                    if (idColumn && isUuid(text, 0) && text.size() == 36) made.add(text);
                    row.emplace_back(std::move(text));
                }
            }
        }
        table.rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return table;
}

// The index counts from 1, as SQLite's parameters do.
void bindValue(Sqlite& db, sqlite3_stmt* st, int index, const Value& value) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
        rc = sqlite3_bind_null(st, index);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(st, index, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(st, index, *d);
    } else {
        const std::string& s = std::get<std::string>(value);
        // SQLITE_TRANSIENT has SQLite copy the text at once. That is needed: the value is a
        // temporary from columnValue, gone before the statement is stepped.
        rc = sqlite3_bind_text(st, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) db.fail("bind");
}

class Copier {
public:
    // Prepares one INSERT per table and uses it again for all the days; inserts_[t] belongs to
    // tables_[t]. The references must outlive the copier, and the table list must not change
    // meanwhile.
    Copier(Sqlite& db, std::vector<TemplateTable>& tables, const IdSet& made)
        : db_(db), tables_(tables), made_(made) {
        for (TemplateTable& table : tables_) {
            std::string columns;
            std::string marks;
            for (std::size_t c = 0; c < table.columns.size(); ++c) {
                columns += (c ? ", \"" : "\"") + table.columns[c] + "\"";
                marks += c ? ", ?" : "?";
            }
            inserts_.push_back(db_.prepare("INSERT INTO \"" + table.name + "\" (" + columns +
                                           ") VALUES (" + marks + ")"));
        }
    }
    ~Copier() {
        for (sqlite3_stmt* st : inserts_)
            sqlite3_finalize(st);
    }
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;

    // The template day as it reads `back` days earlier, pending or delivered to the cloud.
    void copyDay(int back, bool pending) {
        // One shift serves all the tables of the day, so an order and its payments get matching
        // ids.
        DayShift shift(made_, back);
        for (std::size_t t = 0; t < tables_.size(); ++t) {
            const TemplateTable& table = tables_[t];
            if (table.outbox && !pending) continue;  // delivered entries leave the outbox
            sqlite3_stmt* st = inserts_[t];
            for (const std::vector<Value>& row : table.rows) {
                for (std::size_t c = 0; c < row.size(); ++c) {
                    // Column c goes to parameter c + 1.
                    bindValue(db_, st, static_cast<int>(c) + 1,
                              columnValue(table, row, c, shift, pending));
                }
                // A broken constraint, such as an id that is already there, ends the run here.
                if (sqlite3_step(st) != SQLITE_DONE) db_.fail("insert into " + table.name);
                // A statement has to be reset before it is bound again. The old bindings survive
                // the reset, but the next row binds each parameter anew.
                sqlite3_reset(st);
            }
        }
    }

private:
    Value columnValue(const TemplateTable& table, const std::vector<Value>& row, std::size_t c,
                      DayShift& shift, bool pending) {
        // The template's key would clash from the second day on; NULL has SQLite assign the next
        // one.
        if (static_cast<int>(c) == table.autoKey) return std::monostate{};
        // One counter runs over all tables and days, so no number is given twice. It follows the
        // order of writing: with --oldest-last the newest delivered day has the lowest numbers.
        if (!pending && table.marks[c] == Mark::cloudLsn) return ++cloudLsn_;
        // A delivered record counts as synced a minute after its last change. If that time is not
        // stored as an integer, the column falls through and is treated like any other.
        if (!pending && table.marks[c] == Mark::syncedAt && table.syncedFrom >= 0) {
            if (const auto* from = std::get_if<std::int64_t>(&row[table.syncedFrom]))
                return shift.seconds(*from) + 60;
        }
        const Value& value = row[c];
        if (const auto* i = std::get_if<std::int64_t>(&value)) {
            // Integers that are not times, such as counts and versions, must not move with the
            // day.
            if (table.kinds[c] == db::ColumnKind::DateTime) return shift.seconds(*i);
            return *i;
        }
        // Texts can hold ids and times, alone or inside longer content, so each one is scanned.
        // NULLs and doubles are passed on unchanged.
        if (const auto* s = std::get_if<std::string>(&value)) return shift.text(*s);
        return value;
    }

    Sqlite& db_;
    std::vector<TemplateTable>& tables_;
    const IdSet& made_;
    std::vector<sqlite3_stmt*> inserts_;
    // Raised before it is used, so the first record marked gets 1.
    std::int64_t cloudLsn_ = 0;
};

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void copyBackInTime(const std::string& file, const Options& o, MadeIds& made) {
    Sqlite db(file);
    // Without a journal SQLite cannot roll back, so a run that fails midway leaves a file that
    // must be made again. The mode has to be set outside a transaction.
    db.exec("PRAGMA journal_mode = OFF");
    // Does not wait for the disk after each commit, for speed; a power cut may spoil the file.
    db.exec("PRAGMA synchronous = OFF");
    // A negative size is in KiB: 262,144 of them make 256 MiB.
    db.exec("PRAGMA cache_size = -262144");
    // Read in full before the rows are deleted below, as this is then the one place the template
    // day exists.
    std::vector<TemplateTable> tables;
    for (std::string_view name : kCopied)
        tables.push_back(readTemplate(db, name, made));
    // The template's own rows go too: the day is written again in its place in the order.
    db.exec("BEGIN");
    for (std::string_view name : kCopied)
        db.exec("DELETE FROM \"" + std::string(name) + "\"");
    db.exec("COMMIT");
    // Declared after db, so its statements are finalized before the connection closes.
    Copier copier(db, tables, made.ids);
    const auto start = SteadyClock::now();
    for (int i = 0; i < o.days; ++i) {
        // With 92 days, back runs from 91 down to 0, so the newest day is stored last; with
        // oldestLast it runs from 0 up to 91.
        const int back = o.oldestLast ? i : o.days - 1 - i;
        // One transaction per day spares a commit for each row and keeps each transaction to a
        // day's size.
        db.exec("BEGIN");
        // With one pending day that is back 0, yesterday; with none, even yesterday counts as
        // delivered, and with as many as there are days, the whole history is pending.
        copier.copyDay(back, back < o.pendingDays);
        db.exec("COMMIT");
        if ((i + 1) % 50 == 0 || i + 1 == o.days) {
            std::fprintf(stderr, "  %d of %d days copied (%.0f s)\n", i + 1, o.days,
                         secondsSince(start));
        }
    }
    // WAL mode is recorded in the file itself, so whoever opens it later finds it set. It comes
    // after the last COMMIT because the mode cannot change inside a transaction.
    db.exec("PRAGMA journal_mode = WAL");
    for (std::string_view name : kCopied) {
        std::fprintf(stderr, "  %s: %lld rows\n", std::string(name).c_str(),
                     static_cast<long long>(db.count(std::string(name))));
    }
}

int run(const Options& o) {
    const auto start = SteadyClock::now();
    // Declared first, so that the home outlasts the server and the connection that work on its
    // files.
    test::ServerHome home;
    const QString folder = home.path("data/kelmor/kelmor");
    QDir().mkpath(folder);
    const std::string file = (folder + "/kelmor_pos.db").toStdString();
    // The server starts on this file, so the menu, staff and tables its orders name must be in it
    // beforehand.
    seedBranch(file, o.terminals);

    // Nine o'clock in the machine's local zone, turned into epoch seconds below.
    const QDateTime opens(QDate::currentDate().addDays(-1), QTime(kOpensAtHour, 0));
    Day day;
    day.start = opens.toSecsSinceEpoch();
    day.end = day.start + kOpenSeconds;
    // Rounded up, so the file holds at least the orders asked for: 100,000 over 92 days is 1,087 a
    // day, 100,004 in all.
    day.orders = static_cast<int>((o.orders + o.days - 1) / o.days);
    MadeIds made;
    std::fprintf(stderr, "Writing the template day: %d orders by %d tills\n", day.orders,
                 o.terminals);
    writeTemplateDay(home, day, o.terminals, made);
    std::fprintf(stderr, "  written in %.0f s\n", secondsSince(start));

    // A file of its own, without the log: the copies go there.
    QFile::remove(QString::fromStdString(o.out));
    {
        // VACUUM INTO reads through the connection, so committed rows still in the write-ahead log
        // are included. It refuses a target that already has content, hence the removal above. A
        // quote in the path is doubled for SQL, and the block closes this connection before the
        // copying starts.
        Sqlite db(file);
        db.exec("VACUUM INTO '" + QString::fromStdString(o.out).replace("'", "''").toStdString() +
                "'");
    }
    std::fprintf(stderr, "Copying it back over %d days\n", o.days);
    copyBackInTime(o.out, o, made);
    // Reports the orders really written, after the rounding, not the number asked for.
    std::fprintf(stderr, "Made %s: %ld orders over %d days in %.0f s\n", o.out.c_str(),
                 static_cast<long>(day.orders) * o.days, o.days, secondsSince(start));
    return 0;
}

}  // namespace
}  // namespace kelmor

int main(int argc, char** argv) {
    // Must exist before arguments() is read, and the Qt classes used further down count on it as
    // well.
    QCoreApplication app(argc, argv);
    // Stands outside the try because mistakes in the arguments do not throw: usage() ends the
    // program itself.
    const kelmor::Options options = kelmor::parseOptions(QCoreApplication::arguments());
    try {
        return kelmor::run(options);
    } catch (const std::exception& e) {
        // Failures from seeding, the tills, the server or SQLite arrive here as exceptions, once
        // the destructors on the way have run.
        std::cerr << "history_file_maker: " << e.what() << "\n";
        return 1;
    }
}
