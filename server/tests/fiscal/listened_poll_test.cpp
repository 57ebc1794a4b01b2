// The poll behind the fiscal module's probe and the fiscal queue's counts, with rounds the test
// answers by hand: a round asked for while one is under way follows it at once, a failing round
// ends the polling until somebody starts it again, and a disabled poll never asks.
#include "server/fiscal/listened_poll.h"

#include "server/core/async_latch.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_timers.h"

#include <QObject>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using test::spinFor;
using test::spinUntil;

class HandPoll final : public QObject, public ListenedPoll {
public:
    HandPoll(bool enabled, const TimerSource& timers) : ListenedPoll(this, enabled, timers, 10s) {}

    bool listening = true;
    int rounds = 0;
    int results = 0;
    std::string failureToThrow;  // the next round throws it
    std::vector<std::string> stops;
    std::shared_ptr<AsyncLatch> answer;  // the round under way waits for it

    using ListenedPoll::askAgain;
    using ListenedPoll::disposePoll;
    using ListenedPoll::startSoon;

    void letTheRoundEnd() { answer->open(); }

private:
    bool listened() const override { return listening; }
    QCoro::Task<void> round() override {
        ++rounds;
        answer = std::make_shared<AsyncLatch>();
        const std::shared_ptr<AsyncLatch> waiting = answer;
        co_await waiting->wait();
        if (!failureToThrow.empty())
            throw std::runtime_error(std::exchange(failureToThrow, std::string()));
        if (disposed()) co_return;
        ++results;
    }
    void stoppedBy(const std::string& error) override { stops.push_back(error); }
};

TEST(ListenedPoll, ARoundAskedForDuringOneFollowsItAtOnce) {
    test::FakeTimers timers;
    auto poll = std::make_shared<HandPoll>(true, timers);
    poll->startSoon();
    poll->startSoon();
    // The start waits for the event loop.
    EXPECT_EQ(poll->rounds, 0);
    ASSERT_TRUE(spinUntil([&] { return poll->rounds == 1; }));
    poll->askAgain();
    poll->letTheRoundEnd();
    ASSERT_TRUE(spinUntil([&] { return poll->rounds == 2; }));
    EXPECT_TRUE(timers.live().empty());  // no pause between the two

    // After this round the pause starts; asking again cuts it short.
    poll->letTheRoundEnd();
    ASSERT_TRUE(spinUntil([&] { return timers.live().size() == 1; }));
    EXPECT_EQ(timers.live()[0]->delay, 10s);
    poll->askAgain();
    ASSERT_TRUE(spinUntil([&] { return poll->rounds == 3; }));
    EXPECT_EQ(poll->results, 2);

    // Disposed during a round: that round gives nothing, and none follows.
    poll->disposePoll();
    poll->letTheRoundEnd();
    ASSERT_TRUE(spinUntil([&] { return !poll->isRunning(); }));
    poll->startSoon();
    spinFor(30);
    EXPECT_EQ(poll->rounds, 3);
    EXPECT_EQ(poll->results, 2);
}

TEST(ListenedPoll, AFailingRoundEndsThePollingUntilItIsStartedAgain) {
    test::FakeTimers timers;
    auto poll = std::make_shared<HandPoll>(true, timers);
    poll->startSoon();
    ASSERT_TRUE(spinUntil([&] { return poll->rounds == 1; }));
    poll->failureToThrow = "database is locked";
    poll->letTheRoundEnd();
    ASSERT_TRUE(spinUntil([&] { return !poll->isRunning(); }));
    EXPECT_EQ(poll->stops, std::vector<std::string>{"database is locked"});
    EXPECT_TRUE(timers.live().empty());

    poll->askAgain();
    ASSERT_TRUE(spinUntil([&] { return poll->rounds == 2; }));
    poll->letTheRoundEnd();
    ASSERT_TRUE(spinUntil([&] { return poll->results == 1; }));
}

TEST(ListenedPoll, AsksNothingWhenDisabledOrUnheard) {
    test::FakeTimers timers;
    auto disabled = std::make_shared<HandPoll>(false, timers);
    disabled->startSoon();
    disabled->askAgain();
    auto unheard = std::make_shared<HandPoll>(true, timers);
    unheard->listening = false;
    unheard->startSoon();
    spinFor(30);
    EXPECT_EQ(disabled->rounds, 0);
    EXPECT_EQ(unheard->rounds, 0);
    EXPECT_FALSE(unheard->isRunning());
}

}  // namespace
}  // namespace kelmor
