// The login screen: validation, what reaches the sign-in, the error box without the password,
// the branch step after the credentials were accepted, and the pull and notice on success.
#include "api_client/src/endpoints/auth_exception.h"
#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/branch_picker_dialog.h"
#include "server/ui/login_screen.h"
#include "tests/support/event_loop.h"
#include "tests/support/screenshot.h"

#include <nlohmann/json.hpp>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include <stdexcept>

namespace kelmor::ui {
namespace {

using test::spinUntil;

// Stands in for the cloud, the cache and the session around the login screen, and records what the
// screen asks of them. The callables made by sources() hold a pointer to this object, so it must
// outlive the screen; the tests declare it before the rig for that reason.
struct LoginFakes {
    std::vector<std::pair<std::string, std::string>> logins;
    // An accepted sign-in returns this profile. Its branch b-2 is the one taken, or marked as
    // current, unless a test changes it.
    std::optional<ProfileDto> profile =
        ProfileDto{.id = "u1", .fullName = "Dilnoza", .branchId = "b-2"};
    std::optional<int> refuseWith;              // the cloud's status refusing the sign-in
    std::optional<OrderedJson> cloudBranches;   // none: the request fails
    std::optional<OrderedJson> cachedBranches;  // none: reading the cache fails
    // Starts without a value. The tests about validation and refusal leave it that way; the ones
    // about the branch set a configuration before the login runs.
    std::shared_ptr<ValueFeed<Followed<ServerConfig>>> config =
        std::make_shared<ValueFeed<Followed<ServerConfig>>>();
    // The branch id and the confirmed flag of each select call, in call order.
    std::vector<std::pair<std::string, bool>> selected;
    int pulls = 0;
    int reloads = 0;

    LoginSources sources() {
        LoginSources s;
        s.config = config->watch();
        // Email and password are taken by value, so the coroutine frame has its own copies
        // whatever the caller does with its strings.
        s.login = [this](std::string email,
                         std::string password) -> QCoro::Task<std::optional<ProfileDto>> {
            // Recorded before the refusal is thrown, so a refused attempt is listed too.
            logins.emplace_back(email, password);
            // Thrown inside a coroutine, the exception reaches the screen where it awaits the
            // task, as a failed request would.
            if (refuseWith) throw AuthException(*refuseWith, "Login failed: Unauthorized");
            co_return profile;
        };
        s.fetchBranches = [this]() -> QCoro::Task<OrderedJson> {
            // With the list unset the request fails, which is how a test sends the screen on to
            // the cached list.
            if (!cloudBranches) throw std::runtime_error("Failed to load branches: 503");
            co_return *cloudBranches;
        };
        s.cachedBranches = [this]() -> QCoro::Task<OrderedJson> {
            if (!cachedBranches) throw std::runtime_error("cache unreadable");
            co_return *cachedBranches;
        };
        // A default report has nothing pending, so the branch step is not held up by unsent work.
        s.branch.safety = []() -> QCoro::Task<LogoutSafetyReport> {
            co_return LogoutSafetyReport{};
        };
        s.branch.select = [this](std::string id, bool confirmed) -> QCoro::Task<void> {
            selected.emplace_back(id, confirmed);
            co_return;
        };
        s.branch.startBootstrapPull = [this] { ++pulls; };
        s.reloadSession = [this] { ++reloads; };
        return s;
    }
};

// Puts the screen into a visible window. The screen is a child of that window, which deletes it;
// the raw pointer is only for access.
struct LoginRig {
    QWidget window;
    LoginScreen* screen;
    // With skip set, the screen receives a callback that does nothing, which is enough for it to
    // offer the skip button. Otherwise it receives an empty std::function.
    explicit LoginRig(LoginFakes& fakes, bool skip = false) {
        window.resize(900, 700);
        screen =
            new LoginScreen(fakes.sources(),
                            skip ? std::function<void()>([] {}) : std::function<void()>(), &window);
        // No layout manages the child, so it has to be given the window's size by hand.
        screen->resize(900, 700);
        // Shown after the screen is created, because a child added to a window that is already
        // visible would need its own show().
        window.show();
    }
    void type(const QString& email, const QString& password) {
        screen->emailField()->setText(email);
        screen->passwordField()->setText(password);
    }
    // Waits for the whole login, so it suits cases that open no branch picker. A test with a
    // picker has to start login() as a task and answer the dialog while it is pending.
    void runLogin() { test::runTask(screen->login()); }
};

TEST(WindowLoginScreen, ValidatesBeforeSendingAndSendsTheTrimmedEmail) {
    struct Case {
        const char* name;
        const char* email;
        const char* password;
        const char* emailError;
        const char* passwordError;
        std::vector<std::pair<std::string, std::string>> sent;
    };
    const Case cases[] = {
        {"spaces around the email, a password of spaces",
         " a@b.uz ",
         "   ",
         "",
         "",
         {{"a@b.uz", "   "}}},
        {"no @", "ab", "secret", "Email xato", "", {}},
        {"empty email and password", "  ", "", "Email majburiy", "Parol majburiy", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginFakes fakes;
        // The branch request succeeds with no entries, so a valid login has nothing to ask about
        // and runLogin() can finish.
        fakes.cloudBranches = OrderedJson::array();
        LoginRig rig(fakes);
        rig.type(c.email, c.password);
        rig.runLogin();
        EXPECT_EQ(rig.screen->emailError(), c.emailError);
        EXPECT_EQ(rig.screen->passwordError(), c.passwordError);
        // Comparing the whole list also catches a second request, or one sent in spite of a
        // validation error.
        EXPECT_EQ(fakes.logins, c.sent);
    }
}

TEST(WindowLoginScreen, ARefusalShowsTheCloudsTextAndThePasswordNowhere) {
    LoginFakes fakes;
    fakes.refuseWith = 401;
    std::vector<std::string> logged;
    // The sink refers to the local list, so it has to be unsubscribed before the list goes out of
    // scope. It joins the logger, message and error text, so the search for the password covers
    // all three.
    const logging::SinkId sink = logging::subscribe([&](const LogRecord& r) {
        logged.push_back(r.logger + " " + r.message + " " + r.error.value_or(""));
    });
    LoginRig rig(fakes);
    rig.type("kassa@kelmor.uz", "Parol-2026!");
    rig.runLogin();
    // Gives log records and events that arrive late the time to come in before the sink is
    // removed.
    test::spinFor(20);
    logging::unsubscribe(sink);
    // In the operator's words, the cloud's own kept as detail.
    EXPECT_EQ(rig.screen->errorText(),
              "Cloud kirishni rad etdi: login yoki parol noto'g'ri, yoki sessiya tugagan "
              "(AuthException(401): Login failed: Unauthorized)");
    EXPECT_FALSE(rig.screen->busy());
    // After a refusal the button must work again, or the operator could not retry.
    EXPECT_TRUE(rig.screen->loginButton()->isEnabled());
    // A refused sign-in leaves the session alone and starts no pull.
    EXPECT_EQ(fakes.reloads, 0);
    EXPECT_EQ(fakes.pulls, 0);
    // Without a single record the loop below would pass without checking anything.
    ASSERT_FALSE(logged.empty());
    for (const std::string& line : logged)
        EXPECT_EQ(line.find("Parol-2026!"), std::string::npos) << line;
    // The fields keep what was typed for the next attempt.
    EXPECT_EQ(rig.screen->passwordField()->text(), "Parol-2026!");
    test::saveScreenshot(&rig.window, "window_login_error");
}

// Both branch lists are left unset, so the cloud request and the cache read both throw. The
// sign-in must still succeed, using the branch in the profile.
TEST(WindowLoginScreen, WithoutABranchListTheProfilesBranchIsTakenWithoutAsking) {
    struct Case {
        const char* name;
        std::optional<std::string> profileBranch;
        std::optional<std::string> configured;
        std::vector<std::pair<std::string, bool>> selected;
    };
    // A branch is selected only when the profile names one that differs from the configured one.
    // With b-2 in both places select is not called, yet the session is still reloaded and one pull
    // is still started, as it is when there is no branch at all.
    const Case cases[] = {
        {"profile names a branch", "b-2", std::nullopt, {{"b-2", false}}},
        {"the same branch is configured: nothing wiped", "b-2", "b-2", {}},
        {"no branch anywhere: nothing selected", std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginFakes fakes;
        fakes.profile->branchId = c.profileBranch;
        ServerConfig config;
        config.branchId = c.configured;
        // The configuration must be in the feed before login() runs, since the branch step
        // compares it with the profile.
        fakes.config->set(Followed<ServerConfig>::ready(config));
        LoginRig rig(fakes);
        rig.type("a@b.uz", "secret");
        rig.runLogin();
        EXPECT_EQ(rig.window.findChild<BranchPickerDialog*>(), nullptr);
        EXPECT_EQ(fakes.selected, c.selected);
        EXPECT_EQ(fakes.reloads, 1);
        // The pull is waited for, while the reload count is checked as soon as the login has
        // finished.
        ASSERT_TRUE(spinUntil([&] { return fakes.pulls == 1; }));
    }
}

TEST(WindowLoginScreen, SuccessPicksTheBranchStartsOnePullAndSaysSo) {
    LoginFakes fakes;
    fakes.cloudBranches = OrderedJson::parse(
        R"([{"id":"b-1","name":"Toshkent filiali"},{"id":"b-2","name":"Chilonzor"}])");
    // The configuration is ready but names no branch, so the picker's current mark can only come
    // from the profile's b-2.
    fakes.config->set(Followed<ServerConfig>::ready(ServerConfig{}));
    LoginRig rig(fakes, true);
    ASSERT_TRUE(rig.screen->skipButton());
    test::saveScreenshot(&rig.window, "window_login_screen");
    rig.type("a@b.uz", "secret");
    bool done = false;
    // login() stays suspended until the picker is answered, so it runs as a task beside the test.
    // The lambda has a name because a coroutine lambda reads its captures from the closure object,
    // which must live until the coroutine ends.
    auto run = [&]() -> QCoro::Task<void> {
        co_await rig.screen->login();
        done = true;
    };
    auto task = run();
    BranchPickerDialog* picker = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (picker = rig.window.findChild<BranchPickerDialog*>()); }));
    // The credentials have been accepted but the login is still pending, so both buttons stay
    // disabled and a second sign-in cannot start behind the picker.
    EXPECT_FALSE(rig.screen->loginButton()->isEnabled());
    EXPECT_FALSE(rig.screen->skipButton()->isEnabled());
    EXPECT_EQ(rig.screen->loginButton()->text(), "Login qilinmoqda...");
    // The profile's branch is marked current.
    EXPECT_TRUE(picker->card("b-2")->findChild<QWidget*>("currentBadge"));
    // Taking the branch that is not the profile's shows that the answer from the picker wins over
    // the profile.
    picker->choose("b-1");
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // A little more event time lets an extra pull show up, since the count below must be exactly
    // one.
    test::spinFor(20);
    EXPECT_EQ(fakes.selected, (std::vector<std::pair<std::string, bool>>{{"b-1", false}}));
    EXPECT_EQ(fakes.pulls, 1);
    EXPECT_EQ(fakes.reloads, 1);
    auto* notice = rig.window.findChild<QLabel*>("Notice");
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->text().startsWith("Login muvaffaqiyatli — "));
}

}  // namespace
}  // namespace kelmor::ui
