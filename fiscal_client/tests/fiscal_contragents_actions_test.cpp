// The operator's refresh of the module's identity: asked with "refresh=1", stored and announced
// on success; a failure changes and announces nothing.
#include "fiscal_client/fiscal_contragents_actions.h"

#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_rahmat.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelmor {
namespace {

using test::FakeRahmat;
using test::FakeRahmatAnswer;
using test::runTask;

// Checks how a refresh moves the module's identity from the Rahmat client into the config service
// and when the refreshed signal fires. The actions object takes two providers that return tasks,
// so the given overloads wrap ready objects in coroutines. One fake server and one config serve
// three refreshes in turn, refused, successful and unreachable, and each step relies on the state
// left by the one before.
QCoro::Task<std::shared_ptr<RahmatClient>> given(std::shared_ptr<RahmatClient> client) {
    co_return client;
}

QCoro::Task<std::shared_ptr<FiscalConfigService>>
given(std::shared_ptr<FiscalConfigService> config) {
    co_return config;
}

TEST(FiscalContragentsActions, ARefreshStoresAndAnnouncesTheNewIdentity) {
    FakeRahmat fake;
    auto client = std::make_shared<RahmatClient>(fake.baseUrl());
    auto config = std::make_shared<FiscalConfigService>();
    FiscalContragentsActions actions([client] { return given(client); },
                                     [config] { return given(config); });
    int announced = 0;
    QObject::connect(&actions, &FiscalContragentsActions::refreshed, [&announced] { ++announced; });

    // The status is 200 and only the body says success is false, so the refusal must be read from
    // the body.
    fake.scriptContragents(
        {FakeRahmatAnswer::json(200, R"({"success":false,"message":"FM yo'q"})")});
    EXPECT_FALSE(runTask(actions.refresh()));
    EXPECT_FALSE(config->contragents());
    EXPECT_EQ(announced, 0);

    const auto identity = runTask(actions.refresh());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->moduleGnkTerminalId, FakeRahmat::kTerminalId);
    EXPECT_EQ(config->contragents(), identity);
    EXPECT_EQ(announced, 1);
    ASSERT_EQ(fake.requests().size(), 2u);
    // Index 1 is the second refresh, the one that succeeded.
    EXPECT_EQ(fake.requests()[1].query, "refresh=1");

    // A later failure keeps what the module said last.
    fake.stop();
    // With the fake stopped the call gets no answer; the stored identity and the count of one must
    // both survive.
    EXPECT_FALSE(runTask(actions.refresh()));
    EXPECT_EQ(config->contragents(), identity);
    EXPECT_EQ(announced, 1);
}

}  // namespace
}  // namespace kelmor
