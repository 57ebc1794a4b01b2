// The program built for the tests, under Xvfb, driven through its own window from this process
// (its window driver port): a fresh machine signs in against the fake cloud that lives here,
// picks a branch and lands on the status screen; and the settings section refuses a LAN port
// another program holds before storing it, so that the next start listens where it did.
#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/tests/xvfb_program.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/server_home.h"
#include "ui_kit/palette.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using kelmor::test::FakeAnswer;
using kelmor::test::spinUntil;

const char* const kSignInProfile =
    R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
    R"("email":"aziza@kelmor.uz","phone":"+998901234567","role":"ADMIN",)"
    R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
    R"("organizationName":"Kelmor Cafe","branchId":"b-1","taxIntegrationEnabled":false})";

// The window driver of a started program: one command line out, one answer line back, while the
// event loop of this process (and the fake cloud on it) keeps running.
class SignInDriverClient {
public:
    explicit SignInDriverClient(quint16 port) {
        QObject::connect(&socket_, &QTcpSocket::readyRead,
                         [this] { buffer_ += socket_.readAll(); });
        socket_.connectToHost(QHostAddress::LocalHost, port);
        spinUntil([this] {
            return socket_.state() == QAbstractSocket::ConnectedState ||
                   socket_.state() == QAbstractSocket::UnconnectedState;
        });
    }

    bool connected() const { return socket_.state() == QAbstractSocket::ConnectedState; }

    // The answer line, "" when none came in time.
    std::string send(const std::string& command, int timeoutMs = 5000) {
        socket_.write(QByteArray::fromStdString(command + "\n"));
        socket_.flush();
        spinUntil([this] { return buffer_.contains('\n'); }, timeoutMs);
        const qsizetype end = buffer_.indexOf('\n');
        if (end < 0) return {};
        const std::string line = buffer_.left(end).toStdString();
        buffer_.remove(0, end + 1);
        return line;
    }

    // Asks until the answer is "ok <expected>" (or "ok" for an empty one); false when it never
    // is, the last answer in `last`.
    bool waitFor(const std::string& command, const std::string& expected, int timeoutMs,
                 std::string& last) {
        const std::string want = expected.empty() ? "ok" : "ok " + expected;
        return spinUntil(
            [&] {
                last = send(command);
                if (last == want) return true;
                kelmor::test::spinFor(100);
                return false;
            },
            timeoutMs);
    }

private:
    QTcpSocket socket_;
    QByteArray buffer_;
};

// The fake cloud of one organisation: sign-in, the user, two branches, the branch's pull.
struct SignInCloud {
    kelmor::test::FakeCloud cloud;
    kelmor::test::FakeCloudBranch branch{cloud};

    SignInCloud() {
        branch.addPullRoutes(cloud);
        const auto branches = nlohmann::ordered_json::parse(
            R"([{"id":"b-1","name":"Toshkent filiali","address":"Amir Temur 1","active":true},)"
            R"({"id":"b-2","name":"Chilonzor","active":false}])");
        branch.setPullData("branches", branches);
        cloud.script("POST", "/api/v1/pos/auth/login",
                     {FakeAnswer::json(200, R"({"accessToken":"access-1",)"
                                            R"("refreshToken":"refresh-1","expiresIn":3600})")});
        cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, kSignInProfile)});
        cloud.script("GET", "/api/v1/pos/branches", {FakeAnswer::json(200, branches.dump())});
    }
};

// A fresh home, the program built for the tests under Xvfb with its window driver, and the
// driver's connection.
class DrivenProgram {
public:
    DrivenProgram(const kelmor::test::ServerHome& home, const std::string& cloudUrl)
        : grabs_(home.path("grabs")) {
        QDir().mkpath(grabs_);
        QProcessEnvironment env = home.environment();
        env.insert("KELMOR_TEST_CLOUD_URL", QString::fromStdString(cloudUrl));
        env.insert("KELMOR_TEST_WINDOW_DRIVER", "1");
        env.insert("KELMOR_TEST_WINDOW_DRIVER_DIR", grabs_);
        program_.emplace(env, KELMOR_SERVER_UNDER_TEST_BINARY);
        spinUntil([&] { return program_->lineAfter("window-driver ") || !program_->running(); },
                  30000);
        if (const auto port = program_->lineAfter("window-driver "))
            client_.emplace(QString::fromStdString(*port).toUShort());
    }

    bool ready() const { return client_ && client_->connected(); }
    kelmor::test::XvfbProgram& program() { return *program_; }
    SignInDriverClient& driver() { return *client_; }

    // Waits for the answer; on failure, a message that names the step and what the window
    // showed then.
    ::testing::AssertionResult step(const char* name, const std::string& command,
                                    const std::string& expected, int timeoutMs = 15000) {
        std::string last;
        if (client_->waitFor(command, expected, timeoutMs, last))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "step \"" << name << "\": \"" << command << "\" never answered \"ok " << expected
               << "\", last \"" << last << "\"\nthe window showed:\n"
               << shown() << "console:\n"
               << program_->console();
    }

    // Sends a command that must answer "ok"; the answer otherwise.
    ::testing::AssertionResult act(const char* name, const std::string& command) {
        const std::string answer = client_->send(command);
        if (answer == "ok") return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "step \"" << name << "\": \"" << command << "\" answered \"" << answer
               << "\"\nthe window showed:\n"
               << shown();
    }

    // Grabs the widget into the grab folder; the image, null when the grab failed.
    QImage grab(const std::string& widget, const QString& file) {
        const QString path = grabs_ + "/" + file;
        const std::string answer = client_->send("grab " + widget + " " + path.toStdString());
        if (answer.rfind("ok ", 0) != 0) {
            ADD_FAILURE() << "grab " << widget << ": " << answer;
            return {};
        }
        return QImage(path);
    }

    // The grab kept as a screenshot when `make screenshots` asks for them.
    void keepScreenshot(const QString& file, const QString& name) const {
        const QString folder = qEnvironmentVariable("KELMOR_SCREENSHOT_DIR");
        if (folder.isEmpty()) return;
        QDir().mkpath(folder);
        QFile::remove(folder + "/" + name + ".png");
        QFile::copy(grabs_ + "/" + file, folder + "/" + name + ".png");
    }

    // The window's landmarks that are shown, with their texts, for a failure message.
    std::string shown() {
        std::string out;
        for (const char* name :
             {"LoginScreen", "BranchPickerDialog", "MonitorWindow", "SettingsSection"}) {
            if (client_->send(std::string("visible ") + name) == "ok true")
                out += std::string("  ") + name + " is shown\n";
        }
        for (const char* name : {"loginError", "emailError", "passwordError", "userName", "lanPill",
                                 "settingsError", "activeBadge"}) {
            if (client_->send(std::string("visible ") + name) == "ok true")
                out += std::string("  ") + name + ": " +
                       client_->send(std::string("text ") + name) + "\n";
        }
        return out.empty() ? "  (none of the landmarks)\n" : out;
    }

    // Signs in through the login screen and picks the branch "Toshkent filiali": ends on the
    // status screen, the LAN server online on its port. Grabs the login screen as "login.png"
    // and the status screen as "status_overview.png".
    ::testing::AssertionResult signIn(const std::string& cloudUrl, quint16 restPort) {
        const std::string online = "Online \u2014 :" + std::to_string(restPort);
        using Result = ::testing::AssertionResult;
        if (Result r = step("the login screen", "visible email", "true", 30000); !r) return r;
        if (Result r = step("the login screen names the cloud", "text cloudEndpoint", cloudUrl); !r)
            return r;
        grab("window", "login.png");
        if (Result r = act("typing the e-mail", "set email aziza@kelmor.uz"); !r) return r;
        if (Result r = act("typing the password", "set password pa55-word"); !r) return r;
        if (Result r = act("signing in", "click loginButton"); !r) return r;
        if (Result r = step("the branch picker", "visible BranchPickerDialog", "true"); !r)
            return r;
        if (Result r = act("picking the branch", "pick branchCard Toshkent filiali"); !r) return r;
        if (Result r = step("the status screen names the user", "text userName", "Aziza Karimova");
            !r)
            return r;
        if (Result r = step("the LAN server online", "text lanPill", online); !r) return r;
        grab("window", "status_overview.png");
        return ::testing::AssertionSuccess();
    }

private:
    QString grabs_;
    std::optional<kelmor::test::XvfbProgram> program_;
    std::optional<SignInDriverClient> client_;
};

// A screen, not a blank window: many colours.
bool showsAScreen(const QImage& image) {
    if (image.isNull() || image.width() < 200 || image.height() < 200) return false;
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            colours.insert(image.pixel(x, y));
    return colours.size() > 20;
}

// Asks "/health" of the LAN port every 25 ms on a thread of its own (blocking sockets, so that
// the driving loop of this process never stands in for it), counting the answers that were not
// 200.
class HealthWatch {
public:
    explicit HealthWatch(quint16 port) : port_(port), thread_([this] { run(); }) {}
    ~HealthWatch() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int asked() const { return asked_; }
    int failed() const { return failed_; }

private:
    void run() {
        while (!stopping_) {
            ++asked_;
            if (!healthy()) ++failed_;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    bool healthy() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        timeval limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            const char request[] =
                "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
                char buffer[512];
                ssize_t n = 0;
                while (answer.size() < 64 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                    answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        return answer.rfind("HTTP/1.1 200", 0) == 0;
    }

    quint16 port_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> asked_{0};
    std::atomic<int> failed_{0};
    std::thread thread_;
};

}  // namespace

// A machine with the branch's data but no cloud session: the operator goes on without signing
// in, then signs in from the status screen's banner. The LAN server answers the whole time.
TEST(WindowProgramSignIn, AfterTheSkipTheBannersSignInLeadsToTheLoginWhileTheLanServerServes) {
    if (!kelmor::test::hasXvfbRun())
        GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps.sh)";
    SignInCloud cloud;
    kelmor::test::ServerHome home;
    {
        // The menu of an earlier session; its tokens are gone.
        QDir().mkpath(home.path("data/kelmor/kelmor"));
        const std::string file = home.path("data/kelmor/kelmor/kelmor_pos.db").toStdString();
        auto database = std::make_shared<kelmor::db::AppDatabase>([file] { return file; },
                                                                  kelmor::db::appSchemaHooks());
        kelmor::test::runTask(database->transaction([](kelmor::db::Db& c) {
            const kelmor::DateTime now = kelmor::DateTime::now();
            kelmor::db::CategoriesDao{}.upsertAll(
                c, {kelmor::Category{
                       .id = "cat-0", .name = "Oshlar", .createdAt = now, .updatedAt = now}});
            return 0;
        }));
        kelmor::test::runTask(database->close());
    }
    DrivenProgram driven(home, cloud.cloud.baseUrl());
    ASSERT_TRUE(driven.ready()) << "no window driver\n" << driven.program().console();
    ASSERT_TRUE(
        driven.step("the login screen offers the skip", "visible skipLogin", "true", 30000));
    ASSERT_TRUE(spinUntil([&] { return kelmor::test::healthStatus(home.restPort) == 200; }, 30000));
    HealthWatch health(home.restPort);

    ASSERT_TRUE(driven.act("going on without signing in", "click skipLogin"));
    ASSERT_TRUE(driven.step("the sign-in banner", "visible signInBanner", "true"));
    ASSERT_TRUE(driven.act("the banner's sign-in", "click bannerAction"));
    ASSERT_TRUE(driven.signIn(cloud.cloud.baseUrl(), home.restPort));
    EXPECT_EQ(cloud.cloud.requestsTo("POST", "/api/v1/pos/auth/login").size(), 1u);
    ASSERT_TRUE(driven.act("the organisation section", "click rail.organization"));
    EXPECT_TRUE(driven.step("the branch is active", "text activeBadge", "FAOL"));

    // Checks go on after the branch is active, so that the watch spans the whole sign-in,
    // however quickly it went.
    const int sofar = health.asked();
    spinUntil([&] { return health.asked() > sofar + 1; }, 5000);
    health.stop();
    EXPECT_GT(health.asked(), sofar + 1);
    EXPECT_EQ(health.failed(), 0) << "of " << health.asked() << " health checks";
    driven.program().signal(SIGTERM);
    EXPECT_EQ(driven.program().waitForExit(30000), 0) << driven.program().console();
}

TEST(WindowProgramSignIn, SignInPickABranchAndTheStatusScreenShowsIt) {
    if (!kelmor::test::hasXvfbRun())
        GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps.sh)";
    SignInCloud cloud;
    kelmor::test::ServerHome home;
    DrivenProgram driven(home, cloud.cloud.baseUrl());
    ASSERT_TRUE(driven.ready()) << "no window driver\n" << driven.program().console();

    ASSERT_TRUE(driven.step("the login screen", "visible email", "true", 30000));
    // What the driver cannot do is an error line, and it keeps answering.
    struct Refusal {
        std::string command;
        std::string answer;
    };
    const std::string grabs = home.path("grabs").toStdString();
    ASSERT_TRUE(QFile::link(home.path(""), home.path("grabs/up")));  // a link out of the folder
    for (const Refusal& r : {
             Refusal{"text noSuchWidget", "error no widget named noSuchWidget"},
             Refusal{"frobnicate email", "error unknown command \"frobnicate\" (text, set, click, "
                                         "pick, visible, grab)"},
             Refusal{"set loginButton x", "error loginButton is not a text field"},
             Refusal{"click email", "error email is not a button"},
             Refusal{"set email", "error usage: set <name> <text>"},
             Refusal{"pick email nobody", "error no shown email shows \"nobody\""},
             Refusal{"grab window /tmp/kelmor_driver_escape.png",
                     "error the path is not inside the grab folder"},
             Refusal{"grab window " + grabs + "/../escape.png",
                     "error the path is not inside the grab folder"},
             Refusal{"grab window " + grabs + "/up/escape.png",
                     "error the path is not inside the grab folder"},
             Refusal{"grab window " + grabs + "/shot.txt",
                     "error the path must be an absolute path of a .png file"},
             Refusal{"grab window grabs/shot.png",
                     "error the path must be an absolute path of a .png file"},
         }) {
        EXPECT_EQ(driven.driver().send(r.command), r.answer) << r.command;
    }
    EXPECT_FALSE(QFile::exists("/tmp/kelmor_driver_escape.png"));
    EXPECT_FALSE(QFile::exists(home.path("escape.png")));

    ASSERT_TRUE(driven.signIn(cloud.cloud.baseUrl(), home.restPort));
    const auto logins = cloud.cloud.requestsTo("POST", "/api/v1/pos/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_NE(logins[0].body.find("aziza@kelmor.uz"), std::string::npos) << logins[0].body;

    // The screens as grabbed, not blank windows.
    const QImage login(home.path("grabs/login.png"));
    const QImage status(home.path("grabs/status_overview.png"));
    EXPECT_TRUE(showsAScreen(login)) << "the login screen grab is blank";
    EXPECT_TRUE(showsAScreen(status)) << "the status screen grab is blank";
    driven.keepScreenshot("login.png", "program_sign_in_login");
    driven.keepScreenshot("status_overview.png", "program_sign_in_status_overview");

    // The LAN pill's dot is drawn in the colour of a running service.
    const QImage pill = driven.grab("lanPill", "lan_pill.png");
    ASSERT_FALSE(pill.isNull());
    const QColor dot = pill.pixelColor(16, pill.height() / 2);
    const QColor green = kelmor::ui::palette::running().lighter(150);
    EXPECT_LE(std::abs(dot.red() - green.red()) + std::abs(dot.green() - green.green()) +
                  std::abs(dot.blue() - green.blue()),
              24)
        << "the dot is " << dot.name().toStdString() << ", not " << green.name().toStdString();

    // The branch the picker took, as the organisation section shows it.
    ASSERT_TRUE(driven.act("the organisation section", "click rail.organization"));
    ASSERT_TRUE(driven.step("the branch is active", "text activeBadge", "FAOL"));
    EXPECT_TRUE(driven.step("the branch's name", "text branchName", "Toshkent filiali"));

    driven.program().signal(SIGTERM);
    EXPECT_EQ(driven.program().waitForExit(30000), 0) << driven.program().console();
}

TEST(WindowProgramBindPort, APortAnotherProgramHoldsIsRefusedAndTheNextStartKeepsTheOldOne) {
    if (!kelmor::test::hasXvfbRun())
        GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps.sh)";
    SignInCloud cloud;
    kelmor::test::ServerHome home;
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    const std::string held = std::to_string(holder.serverPort());
    const QString preferences = home.path("config/kelmor/kelmor/preferences.ini");
    const std::string storedPort = "kelmor.server.port=" + std::to_string(home.restPort) + "\n";
    const auto stored = [&] {
        QFile file(preferences);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    };
    {
        DrivenProgram driven(home, cloud.cloud.baseUrl());
        ASSERT_TRUE(driven.ready()) << "no window driver\n" << driven.program().console();
        ASSERT_TRUE(driven.signIn(cloud.cloud.baseUrl(), home.restPort));

        ASSERT_TRUE(driven.act("the settings section", "click rail.settings"));
        ASSERT_TRUE(driven.step("the port field", "visible portField", "true"));
        // Choosing the branch started the LAN server again; from here on it runs untouched.
        const int starts = driven.program().count("REST server listening");
        ASSERT_TRUE(driven.act("typing the held port", "set portField " + held));
        ASSERT_TRUE(driven.act("applying the port", "click portApply"));
        std::string refusal;
        ASSERT_TRUE(spinUntil(
            [&] {
                refusal = driven.driver().send("text settingsError");
                return refusal.find("band yoki ochib bo'lmaydi") != std::string::npos;
            },
            15000))
            << "the section never refused; last \"" << refusal << "\"\nthe window showed:\n"
            << driven.shown();
        EXPECT_NE(refusal.find(":" + held + " "), std::string::npos) << refusal;
        EXPECT_TRUE(driven.step("the refusal is shown", "visible settingsError", "true"));

        // The whole page, beyond what the window shows of it.
        EXPECT_TRUE(showsAScreen(driven.grab("SettingsSectionPage", "port_refused.png")));
        driven.keepScreenshot("port_refused.png", "program_settings_port_refused");

        // Nothing was asked, stopped or stored.
        EXPECT_NE(driven.driver().send("visible askYesNo"), "ok true");
        EXPECT_EQ(driven.program().count("REST server listening"), starts)
            << driven.program().console();
        EXPECT_EQ(kelmor::test::healthStatus(home.restPort), 200);
        EXPECT_NE(stored().find(storedPort), std::string::npos) << stored();
        EXPECT_TRUE(driven.step("the LAN server still online", "text lanPill",
                                "Online \u2014 :" + std::to_string(home.restPort)));

        driven.program().signal(SIGTERM);
        ASSERT_EQ(driven.program().waitForExit(30000), 0) << driven.program().console();
    }

    // The next start on the same folders listens on the port it had.
    DrivenProgram again(home, cloud.cloud.baseUrl());
    ASSERT_TRUE(again.ready()) << "no window driver\n" << again.program().console();
    ASSERT_TRUE(again.program().waitForLine(
        "REST server listening on http://0.0.0.0:" + std::to_string(home.restPort), 30000))
        << again.program().console();
    EXPECT_EQ(kelmor::test::healthStatus(home.restPort), 200);
    EXPECT_TRUE(again.step("the LAN server online after the start", "text lanPill",
                           "Online \u2014 :" + std::to_string(home.restPort)));
    EXPECT_NE(stored().find(storedPort), std::string::npos) << stored();
    EXPECT_TRUE(holder.isListening());
}
