#include "fiscal_client/core/fiscal_call_line.h"

#include "tests/support/event_loop.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::spinFor;
using test::spinUntil;

// A caller that takes its turn, notes it, and holds it until told to let go.
struct LineCaller {
    std::shared_ptr<FiscalCallLine> line;
    std::string name;
    std::vector<std::string>* served;
    bool release = false;
    bool done = false;

    QCoro::Task<void> run() {
        QCoro::Task<FiscalCallLine::Turn> taking = line->take();
        const FiscalCallLine::Turn turn = co_await std::move(taking);
        served->push_back(name);
        while (!release) {
            QCoro::Task<void> pausing = QCoro::sleepFor(std::chrono::milliseconds(1));
            co_await std::move(pausing);
        }
        done = true;
    }
};

TEST(FiscalCallLine, CallersAreServedOneAtATimeInArrivalOrder) {
    const auto line = std::make_shared<FiscalCallLine>();
    std::vector<std::string> served;
    std::vector<std::unique_ptr<LineCaller>> callers;
    std::vector<QCoro::Task<void>> running;
    for (const char* name : {"a", "b", "c"}) {
        callers.push_back(std::make_unique<LineCaller>(LineCaller{line, name, &served}));
        running.push_back(callers.back()->run());
    }
    spinFor(20);
    EXPECT_EQ(served, std::vector<std::string>{"a"});
    EXPECT_EQ(line->waiting(), 2u);
    callers[1]->release = true;  // b is done as soon as it is served; c still waits for it
    callers[0]->release = true;
    ASSERT_TRUE(spinUntil([&] { return callers[1]->done; }));
    spinFor(20);
    EXPECT_EQ(served, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(callers[2]->done);
    callers[2]->release = true;
    ASSERT_TRUE(spinUntil([&] { return callers[2]->done; }));
    EXPECT_EQ(line->waiting(), 0u);
    // Free again: the next caller is served at once.
    LineCaller next{line, "d", &served, true};
    QCoro::Task<void> last = next.run();
    ASSERT_TRUE(spinUntil([&] { return next.done; }));
}

// A call abandoned while it waits in the line never holds up the ones behind it.
TEST(FiscalCallLine, ACallerGoneFromTheLineIsPassedOver) {
    const auto line = std::make_shared<FiscalCallLine>();
    std::vector<std::string> served;
    LineCaller first{line, "first", &served};
    LineCaller last{line, "last", &served, true};
    QCoro::Task<void> holding = first.run();
    std::optional<QCoro::Task<FiscalCallLine::Turn>> abandoned(line->take());
    QCoro::Task<void> waiting = last.run();
    spinFor(20);
    EXPECT_EQ(line->waiting(), 2u);
    abandoned.reset();
    first.release = true;
    ASSERT_TRUE(spinUntil([&] { return last.done; }));
    EXPECT_EQ(served, (std::vector<std::string>{"first", "last"}));
}

}  // namespace
}  // namespace kelmor
