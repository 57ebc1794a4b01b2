// Lazily built, shared, disposed and rebuilt services.
#include "server/bootstrap/service_container.h"

#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QTimer>

using namespace kelmor;

namespace {

// A tiny world of three services: config ← client ← screen-less cache, plus a clock nobody
// depends on. Each build is numbered and each disposal logged.
struct World {
    std::vector<std::string> log;
    int configValue = 1;
    int builds = 0;
    int configDelayMs = 0;
    bool failClient = false;

    // The builders and dispose hooks capture this, so a World must stay at one address while in
    // use and outlive the container that runs them. The tests declare it before the container, so
    // it is destroyed after it.
    ServiceDef<int> config{
        "config", [this](ServiceScope& s) -> QCoro::Task<std::shared_ptr<int>> {
            // Counted before the wait, so a build that goes stale later is counted too.
            ++builds;
            // The value is fixed before the wait: a build begun with 1 still logs and returns 1
            // when configValue turns 3 meanwhile.
            const int v = configValue;
            if (configDelayMs > 0) {
                QTimer t;
                t.setSingleShot(true);
                t.start(configDelayMs);
                co_await t;
            }
            log.push_back("build config " + std::to_string(v));
            // Registered after the wait, so a build invalidated during it adds its hook late; the
            // stale-build test expects that hook to run all the same.
            s.onDispose([this, v] { log.push_back("dispose config " + std::to_string(v)); });
            co_return std::make_shared<int>(v);
        }};
    ServiceDef<std::string> client{
        "client", [this](ServiceScope& s) -> QCoro::Task<std::shared_ptr<std::string>> {
            // watch ties client to config: invalidating config also disposes client, and the next
            // build of client reads the new number.
            const int c = *co_await s.watch(config);
            // Thrown before the log line and the hook, so a failed build leaves neither a build
            // nor a dispose record.
            if (failClient) throw std::runtime_error("client failed");
            log.push_back("build client " + std::to_string(c));
            s.onDispose([this, c] { log.push_back("dispose client " + std::to_string(c)); });
            co_return std::make_shared<std::string>("client@" + std::to_string(c));
        }};
    ServiceDef<std::string> cache{
        "cache", [this](ServiceScope& s) -> QCoro::Task<std::shared_ptr<std::string>> {
            const std::string c = *co_await s.watch(client);
            log.push_back("build cache");
            s.onDispose([this] { log.push_back("dispose cache"); });
            co_return std::make_shared<std::string>("cache of " + c);
        }};
    ServiceDef<int> reader{"reader", [this](ServiceScope& s) -> QCoro::Task<std::shared_ptr<int>> {
                               // read takes the value without the tie that watch makes, so a
                               // reader built from 1 keeps its 10 after config turns 2.
                               const int c = *co_await s.read(config);
                               log.push_back("build reader");
                               co_return std::make_shared<int>(c * 10);
                           }};
};

}  // namespace

TEST(ServiceContainer, BuildsOnFirstUseAndSharesOneBuild) {
    World w;
    w.configDelayMs = 30;
    ServiceContainer c;
    EXPECT_EQ(c.peek(w.config), nullptr);
    // Both requests are made before either is run to its end, and the 30 ms delay keeps the first
    // build unfinished, so the second has to join it.
    auto a = c.get(w.config);
    auto b = c.get(w.config);
    const auto va = test::runTask(std::move(a));
    const auto vb = test::runTask(std::move(b));
    // Compares the shared pointers, not the numbers: two separate builds of 1 would fail here.
    EXPECT_EQ(va, vb);
    EXPECT_EQ(w.builds, 1);
    EXPECT_EQ(test::runTask(c.get(w.config)), va);
    EXPECT_EQ(c.peek(w.config), va);
}

TEST(ServiceContainer, RebuildsDependentsAfterAnInvalidation) {
    World w;
    ServiceContainer c;
    EXPECT_EQ(*test::runTask(c.get(w.cache)), "cache of client@1");
    EXPECT_EQ(*test::runTask(c.get(w.reader)), 10);
    w.log.clear();

    w.configValue = 2;
    // The log is compared right after this call with no loop spun in between, so the disposals
    // have to happen inside it.
    c.invalidate(w.config);
    // Users go first; a service read without depending on it stays.
    EXPECT_EQ(w.log,
              (std::vector<std::string>{"dispose cache", "dispose client 1", "dispose config 1"}));
    EXPECT_EQ(c.peek(w.client), nullptr);
    EXPECT_EQ(*c.peek(w.reader), 10);
    // Nobody listens: rebuilt on the next use only.
    EXPECT_EQ(*test::runTask(c.get(w.cache)), "cache of client@2");
}

TEST(ServiceContainer, RebuildsListenedServicesAtOnce) {
    World w;
    ServiceContainer c;
    std::vector<std::string> heard;
    // No get is called in this test: listening alone starts the first build, and the invalidation
    // below starts the second.
    c.listen<std::string>(w.client, [&](std::shared_ptr<std::string> v, std::exception_ptr e) {
        heard.push_back(e ? "error" : *v);
    });
    ASSERT_TRUE(test::spinUntil([&] { return heard.size() == 1; }));
    w.configValue = 5;
    c.invalidate(w.config);
    ASSERT_TRUE(test::spinUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"client@1", "client@5"}));
}

TEST(ServiceContainer, KeepsAFailedBuildUntilItIsRebuilt) {
    World w;
    w.failClient = true;
    ServiceContainer c;
    EXPECT_THROW(test::runTask(c.get(w.client)), std::runtime_error);
    w.failClient = false;
    EXPECT_THROW(test::runTask(c.get(w.client)), std::runtime_error);  // the error is its value
    c.invalidate(w.client);
    EXPECT_EQ(*test::runTask(c.get(w.client)), "client@1");
}

TEST(ServiceContainer, DropsAValueThatWentStaleWhileItWasBuilt) {
    World w;
    w.configDelayMs = 50;
    ServiceContainer c;
    auto pending = c.get(w.client);
    // 10 ms of the 50 ms delay: the config build has already taken the value 1 and is still
    // waiting when it is invalidated.
    test::spinFor(10);
    w.configValue = 3;
    c.invalidate(w.config);
    w.configDelayMs = 0;
    // The request made before the invalidation gets the new value, client@3, and not client@1.
    EXPECT_EQ(*test::runTask(std::move(pending)), "client@3");
    // The stale build released what it held.
    EXPECT_NE(std::find(w.log.begin(), w.log.end(), "dispose config 1"), w.log.end());
}

TEST(ServiceContainer, DisposesEverythingUsersFirst) {
    World w;
    ServiceContainer c;
    test::runTask(c.get(w.cache));
    w.log.clear();
    c.dispose();
    EXPECT_EQ(w.log,
              (std::vector<std::string>{"dispose cache", "dispose client 1", "dispose config 1"}));
    EXPECT_THROW(test::runTask(c.get(w.config)), std::runtime_error);
}

TEST(ServiceContainer, OverridesReplaceHowAServiceIsBuilt) {
    World w;
    ServiceContainer c;
    c.provide(w.config, std::make_shared<int>(42));
    EXPECT_EQ(*test::runTask(c.get(w.client)), "client@42");
    c.invalidate(w.config);
    EXPECT_EQ(*test::runTask(c.get(w.config)), 42);  // provided again after a rebuild
    // The provided value replaces the builder altogether, so the counter in World's own builder
    // never moves.
    EXPECT_EQ(w.builds, 0);
}
