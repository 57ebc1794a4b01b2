// The fake cloud as a program of its own, for scenario tests that run the real server as a
// process and steer its cloud from outside:
//   kelmor_fake_cloud --port P [--ws-port W] [--journal F] [--tax-integration 1]
// It serves the stateful fake branch on http://127.0.0.1:P (the test account's sign-in and
// profile, the branch's write, read, aggregator and pull routes over the small fixture branch)
// and the cloud WebSocket on ws://127.0.0.1:W/ws. Once both listen it prints
//   kelmor_fake_cloud socket on ws://127.0.0.1:<ws-port>/ws
//   kelmor_fake_cloud listening on 127.0.0.1:<port>
// (in that order, so --port 0 and --ws-port 0 tell the ports they got). With --tax-integration 1
// the test account's profile has the tax integration on, so the server fiscalises its sales. With
// --journal F each accepted push is appended to F as one JSON line, flushed before the push is
// answered:
//   {"n","method","route","collection","id","lsn","idempotencyKey","body"}
//
// It is steered through its standard input, one command a line, and answers each command with
// one JSON line on its standard output: {"ok":true,…} or {"ok":false,"error":"…"}. The
// program ends when its standard input ends (so it never outlives the test that drives it), on
// "quit", or when it is killed.
//   mode answer [MS]         answer normally again, each answer MS milliseconds after its
//                            request (default 0), as a distant cloud does
//   mode unavailable         answer every request 503
//   mode refuse [MS]         refuse connections (the port stops listening); after MS
//                            milliseconds it answers again unless another mode came first
//   push JSON                send JSON as one text frame to the connected server
//                            (error when no server is connected)
//   aggregator JSON          {"order":{"id":…,…},"source":…,"externalId":…,"revision":n}: queue
//                            an aggregator order; answers {"ok":true,"lsn":n}
//   product JSON             {"id":…, fields…}: merge the fields into the menu product of that
//                            id (a new id adds a product), so the next pull sees the change;
//                            answers {"ok":true,"product":{…}}
//   employee JSON            {"id":…, fields…}: the same for the staff member of that id
//                            ("permissions":[…] grants rights); answers
//                            {"ok":true,"employee":{…}}
//   state                    {"ok":true,"requests":[…],"pushes":[…],"reusedKeys":[…],
//                             "socketConnected":bool}: every request received
//                            ({"method","path","query","idempotencyKey","body"}), the accepted
//                            pushes in acceptance order (as in the journal, without "n"), and
//                            the idempotency keys that came back with another body
//   quit                     end the program
// A "body" is the JSON the request carried, its text when it is no JSON, null when empty.
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/fake_cloud_socket.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace {

using Json = nlohmann::ordered_json;
using kelmor::test::FakeAnswer;
using kelmor::test::FakeCloud;
using kelmor::test::FakeCloudBranch;
using kelmor::test::FakeCloudSocket;
using kelmor::test::FakeCloudWrite;
using kelmor::test::FakeMode;
using kelmor::test::FakeRequest;

// The test account, as the in-process tests sign it in.
const char* const kFakeCloudProfile =
    R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
    R"("email":"aziza@kelmor.uz","phone":"+998901234567","role":"ADMIN",)"
    R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
    R"("organizationName":"Kelmor Cafe","branchId":"b-1","taxIntegrationEnabled":false})";
const char* const kFakeCloudTaxProfile =
    R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
    R"("email":"aziza@kelmor.uz","phone":"+998901234567","role":"ADMIN",)"
    R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
    R"("organizationName":"Kelmor Cafe","branchId":"b-1","taxIntegrationEnabled":true})";
const char* const kFakeCloudTokens =
    R"({"accessToken":"access-1","refreshToken":"refresh-1","expiresIn":86400})";
const char* const kFakeCloudBranches =
    R"([{"id":"b-1","name":"Toshkent filiali","address":"Amir Temur 1","active":true},)"
    R"({"id":"b-2","name":"Chilonzor","active":false}])";

// Keeps a malformed string from a request out of the way of the answer.
std::string fakeCloudDump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json fakeCloudBodyOf(const std::string& text) {
    if (text.empty()) return nullptr;
    Json parsed = Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? Json(text) : parsed;
}

Json fakeCloudWriteJson(const FakeCloudWrite& write) {
    return Json{{"method", write.method},
                {"route", write.route},
                {"collection", write.collection},
                {"id", write.id},
                {"lsn", write.lsn},
                {"idempotencyKey",
                 write.idempotencyKey.empty() ? Json(nullptr) : Json(write.idempotencyKey)},
                {"body", write.body}};
}

Json fakeCloudFailure(const std::string& why) {
    return Json{{"ok", false}, {"error", why}};
}

class FakeCloudProgram {
public:
    FakeCloudProgram(quint16 port, quint16 wsPort, const std::string& journalPath,
                     bool taxIntegration)
        : cloud_(kelmor::test::FakeCloudOptions{.port = port}), branch_(cloud_), socket_(wsPort) {
        branch_.addPullRoutes(cloud_);
        branch_.setPullData("branches", Json::parse(kFakeCloudBranches));
        cloud_.script("POST", "/api/v1/pos/auth/login", {FakeAnswer::json(200, kFakeCloudTokens)});
        cloud_.script("POST", "/api/v1/pos/auth/refresh",
                      {FakeAnswer::json(200, kFakeCloudTokens)});
        cloud_.script(
            "GET", "/api/v1/pos/me",
            {FakeAnswer::json(200, taxIntegration ? kFakeCloudTaxProfile : kFakeCloudProfile)});
        if (!journalPath.empty()) {
            journal_.setFileName(QString::fromStdString(journalPath));
            if (!journal_.open(QIODevice::WriteOnly | QIODevice::Append))
                throw std::runtime_error("cannot open the journal " + journalPath);
            branch_.onWriteAccepted([this](const FakeCloudWrite& write) { journal(write); });
        }
    }

    quint16 port() const { return cloud_.port(); }
    std::string socketUrl() const { return socket_.url(); }

    // The answer to one command line.
    Json command(const std::string& line) {
        const std::size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest =
            space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "mode") return mode(rest);
        if (verb == "push") return push(rest);
        if (verb == "aggregator") return aggregator(rest);
        if (verb == "product") return pullRecord("products", "product", rest);
        if (verb == "employee") return pullRecord("employees", "employee", rest);
        if (verb == "state" && rest.empty()) return state();
        if (verb == "quit" && rest.empty()) {
            QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
            return Json{{"ok", true}};
        }
        return fakeCloudFailure("unknown command \"" + verb + "\"");
    }

private:
    Json mode(const std::string& rest) {
        ++modeChanges_;
        if (rest == "answer" || rest.starts_with("answer ")) {
            long long ms = 0;
            if (rest != "answer") {
                const std::string_view given = std::string_view(rest).substr(7);
                const auto [end, ec] =
                    std::from_chars(given.data(), given.data() + given.size(), ms);
                if (ec != std::errc() || end != given.data() + given.size() || ms < 0 ||
                    ms > 60'000)
                    return fakeCloudFailure(
                        "answer takes a latency in milliseconds from 0 to 60000");
            }
            cloud_.setMode(FakeMode::answering(std::chrono::milliseconds(ms)));
        } else if (rest == "unavailable") {
            cloud_.setMode(FakeMode::unavailable());
        } else if (rest == "refuse" || rest.starts_with("refuse ")) {
            long long ms = 0;
            const std::string_view given =
                rest == "refuse" ? std::string_view() : std::string_view(rest).substr(7);
            if (!given.empty()) {
                const auto [end, ec] =
                    std::from_chars(given.data(), given.data() + given.size(), ms);
                if (ec != std::errc() || end != given.data() + given.size() || ms <= 0 ||
                    ms > 3'600'000)
                    return fakeCloudFailure("refuse takes milliseconds from 1 to 3600000");
            }
            cloud_.setMode(FakeMode::refusing());
            if (ms > 0) {
                const int change = modeChanges_;
                QTimer::singleShot(
                    std::chrono::milliseconds(ms), QCoreApplication::instance(), [this, change] {
                        if (change != modeChanges_) return;
                        try {
                            cloud_.setMode(FakeMode::answering());
                        } catch (const std::exception& e) {
                            std::fprintf(stderr, "kelmor_fake_cloud: %s\n", e.what());
                        }
                    });
            }
        } else {
            return fakeCloudFailure("mode takes answer [MS], unavailable or refuse [MS]");
        }
        return Json{{"ok", true}};
    }

    Json push(const std::string& rest) {
        const Json event = Json::parse(rest, nullptr, false);
        if (event.is_discarded()) return fakeCloudFailure("push takes JSON");
        if (!socket_.sendText(fakeCloudDump(event)))
            return fakeCloudFailure("no server is connected to the WebSocket");
        return Json{{"ok", true}};
    }

    Json aggregator(const std::string& rest) {
        const Json given = Json::parse(rest, nullptr, false);
        const auto text = [&](const char* key) {
            return given.is_object() && given.contains(key) && given[key].is_string();
        };
        if (!given.is_object() || !given.contains("order") || !given["order"].is_object() ||
            !given["order"].contains("id") || !given["order"]["id"].is_string() ||
            !text("source") || !text("externalId") || !given.contains("revision") ||
            !given["revision"].is_number_integer() || given["revision"].get<std::int64_t>() < 0)
            return fakeCloudFailure(
                "aggregator takes {\"order\":{\"id\":…},\"source\":…,\"externalId\":…,"
                "\"revision\":n}");
        const std::int64_t lsn = branch_.queueAggregatorOrder(
            given["order"], given["source"].get<std::string>(),
            given["externalId"].get<std::string>(), given["revision"].get<std::int64_t>());
        return Json{{"ok", true}, {"lsn", lsn}};
    }

    // Merges the fields of the command's record into the record of its id in the pull list
    // (a new id adds one), so that the next pull sees the change.
    Json pullRecord(const char* list, const std::string& noun, const std::string& rest) {
        const Json change = Json::parse(rest, nullptr, false);
        if (!change.is_object() || !change.contains("id") || !change["id"].is_string())
            return fakeCloudFailure(noun + " takes {\"id\":…, fields…}");
        Json records = branch_.pullData(list);
        if (!records.is_array()) records = Json::array();
        Json* target = nullptr;
        for (Json& item : records) {
            if (item.is_object() && item.value("id", Json()) == change["id"]) target = &item;
        }
        if (!target) target = &records.emplace_back(Json::object());
        for (const auto& [key, value] : change.items())
            (*target)[key] = value;
        Json merged = *target;
        branch_.setPullData(list, std::move(records));
        return Json{{"ok", true}, {noun, std::move(merged)}};
    }

    Json state() const {
        Json requests = Json::array();
        for (const FakeRequest& request : cloud_.requests()) {
            const auto key = request.header("Idempotency-Key");
            requests.push_back(Json{{"method", request.method},
                                    {"path", request.path},
                                    {"query", request.query},
                                    {"idempotencyKey", key ? Json(*key) : Json(nullptr)},
                                    {"body", fakeCloudBodyOf(request.body)}});
        }
        Json pushes = Json::array();
        for (const FakeCloudWrite& write : branch_.writes())
            pushes.push_back(fakeCloudWriteJson(write));
        return Json{{"ok", true},
                    {"requests", std::move(requests)},
                    {"pushes", std::move(pushes)},
                    {"reusedKeys", cloud_.reusedKeys()},
                    {"socketConnected", socket_.isConnected()}};
    }

    // On its way to the disk before the push is answered, so a test may read it after a kill.
    void journal(const FakeCloudWrite& write) {
        Json line = Json{{"n", ++journalled_}};
        line.update(fakeCloudWriteJson(write));
        const std::string text = fakeCloudDump(line) + "\n";
        journal_.write(text.data(), static_cast<qint64>(text.size()));
        journal_.flush();
    }

    FakeCloud cloud_;
    FakeCloudBranch branch_;
    FakeCloudSocket socket_;
    QFile journal_;
    std::int64_t journalled_ = 0;
    int modeChanges_ = 0;  // a timed refusal ends only if no mode came after it
};

void fakeCloudPrint(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Reads the commands from standard input as they come, without blocking the event loop.
class FakeCloudConsole {
public:
    explicit FakeCloudConsole(FakeCloudProgram& program)
        : program_(program), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { read(); });
    }

private:
    void read() {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            notifier_.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
        std::size_t end = 0;
        while ((end = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            Json answer;
            try {
                answer = program_.command(line);
            } catch (const std::exception& e) {
                answer = fakeCloudFailure(e.what());
            }
            fakeCloudPrint(fakeCloudDump(answer));
        }
    }

    FakeCloudProgram& program_;
    QSocketNotifier notifier_;
    std::string pending_;
};

int fakeCloudUsage(const char* why) {
    std::fprintf(stderr,
                 "kelmor_fake_cloud: %s\n"
                 "usage: kelmor_fake_cloud --port P [--ws-port W] [--journal F] "
                 "[--tax-integration 1]\n",
                 why);
    return 2;
}

bool fakeCloudPortOf(std::string_view text, quint16& out) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
    out = static_cast<quint16>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    quint16 port = 0;
    quint16 wsPort = 0;
    bool havePort = false;
    std::string journalPath;
    bool taxIntegration = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return fakeCloudUsage("a value is missing");
        const std::string_view value = argv[++i];
        if (arg == "--port") {
            if (!fakeCloudPortOf(value, port)) return fakeCloudUsage("--port takes 0..65535");
            havePort = true;
        } else if (arg == "--ws-port") {
            if (!fakeCloudPortOf(value, wsPort)) return fakeCloudUsage("--ws-port takes 0..65535");
        } else if (arg == "--journal") {
            if (value.empty()) return fakeCloudUsage("--journal takes a file");
            journalPath = std::string(value);
        } else if (arg == "--tax-integration") {
            if (value != "0" && value != "1")
                return fakeCloudUsage("--tax-integration takes 0 or 1");
            taxIntegration = value == "1";
        } else {
            return fakeCloudUsage("unknown argument");
        }
    }
    if (!havePort) return fakeCloudUsage("--port is needed");
    try {
        FakeCloudProgram program(port, wsPort, journalPath, taxIntegration);
        FakeCloudConsole console(program);
        fakeCloudPrint("kelmor_fake_cloud socket on " + program.socketUrl());
        fakeCloudPrint("kelmor_fake_cloud listening on 127.0.0.1:" +
                       std::to_string(program.port()));
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelmor_fake_cloud: %s\n", e.what());
        return 1;
    }
}
