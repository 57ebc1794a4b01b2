/*
 * Drives an EventBus, and a PrintResultBuffer attached to one, through running Qt event loops and
 * threads. Listeners append what they hear to local vectors, and the test bodies emit, let the
 * loop turn and then compare the whole sequence. A listener is called from the event loop of its
 * context's thread, so nothing arrives until that loop runs, and a spin has to stand between an
 * emit and a check of what was heard.
 */
#include "server/core/services/event_bus.h"

#include "server/core/services/print_result_buffer.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;
using test::spinFor;
using test::spinUntil;

TEST(EventBus, DeliversLaterInEmitOrderToEveryListener) {
    EventBus bus;
    QObject context;
    std::vector<std::string> a, b;
    bus.listen(&context, [&](const WsMessage& m) { a.push_back(m.type); });
    bus.listen(&context, [&](const WsMessage& m) {
        b.push_back(m.type);
        // A listener that publishes: its message comes after everything already emitted.
        if (m.type == "e0") bus.emitMessage(WsMessage{"from-listener"});
    });

    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        bus.emitMessage(WsMessage{"e" + std::to_string(i)});
        expected.push_back("e" + std::to_string(i));
    }
    EXPECT_TRUE(a.empty()) << "emit returned after a listener ran";
    // The loop has not turned yet, so e0 to e199 are all queued before the second listener hears
    // e0 and publishes; its message is therefore number 201.
    expected.push_back("from-listener");
    ASSERT_TRUE(
        spinUntil([&] { return a.size() == expected.size() && b.size() == expected.size(); }));
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
}

TEST(EventBus, ListenerSeesOnlyWhatIsEmittedAfterItStarted) {
    EventBus bus;
    QObject context;
    std::vector<std::string> got;
    // Still undelivered when the listener starts, because no loop has turned; a bus that picked
    // its listeners at delivery time would hand it over.
    bus.emitMessage(WsMessage{"before"});
    bus.listen(&context, [&](const WsMessage& m) { got.push_back(m.type); });
    bus.emitMessage(WsMessage{"after"});
    // A message that must not come gives no condition to wait for, so the loop runs for a fixed
    // time instead.
    spinFor(20);
    EXPECT_EQ(got, std::vector<std::string>{"after"});
}

// The listeners of one thread share one queued delivery: a listener that starts while a message
// still waits in that queue must not get it, and one that stops must not get what waits.
TEST(EventBus, ListenersOfOneThreadStartAndStopBetweenDeliveries) {
    EventBus bus;
    QObject context;
    std::vector<std::string> first, second, third;
    bus.listen(&context, [&](const WsMessage& m) { first.push_back(m.type); });
    // The returned connection stops this one listener while its context, shared with the others,
    // lives on.
    const QMetaObject::Connection stopping =
        bus.listen(&context, [&](const WsMessage& m) { third.push_back(m.type); });
    bus.emitMessage(WsMessage{"waiting"});
    bus.listen(&context, [&](const WsMessage& m) { second.push_back(m.type); });
    QObject::disconnect(stopping);
    bus.emitMessage(WsMessage{"after"});
    ASSERT_TRUE(spinUntil([&] { return first.size() == 2; }));
    // The first listener having both messages does not prove the other two got nothing extra, so
    // the loop runs a little longer.
    spinFor(20);
    EXPECT_EQ(first, (std::vector<std::string>{"waiting", "after"}));
    EXPECT_EQ(second, std::vector<std::string>{"after"});
    EXPECT_TRUE(third.empty());
}

TEST(EventBus, AListenerOnAnotherThreadHearsOnThatThread) {
    EventBus bus;
    QThread worker;
    worker.start();
    QObject context;
    // The context's thread decides where its listener runs, so the move comes before the listener
    // is registered.
    context.moveToThread(&worker);
    std::mutex mutex;
    std::vector<std::string> got;
    bool onWorker = true;
    QObject local;
    std::vector<std::string> mainGot;
    bus.listen(&context, [&](const WsMessage& m) {
        // The worker writes got and onWorker while the main thread polls got, hence the lock;
        // mainGot stays on the main thread and needs none.
        const std::lock_guard lock(mutex);
        onWorker = onWorker && QThread::currentThread() == &worker;
        got.push_back(m.type);
    });
    bus.listen(&local, [&](const WsMessage& m) { mainGot.push_back(m.type); });
    for (int i = 0; i < 50; ++i)
        bus.emitMessage(WsMessage{"e" + std::to_string(i)});
    ASSERT_TRUE(spinUntil([&] {
        const std::lock_guard lock(mutex);
        return got.size() == 50 && mainGot.size() == 50;
    }));
    // Once the thread has ended, got and onWorker can be read without the lock, and the QThread is
    // not destroyed while running, which Qt treats as fatal.
    worker.quit();
    worker.wait();
    EXPECT_TRUE(onWorker);
    EXPECT_EQ(got, mainGot);
    EXPECT_EQ(got.front(), "e0");
    EXPECT_EQ(got.back(), "e49");
}

// A message published while the loop handles an event is heard when that turn ends, even when
// nothing else would wake the loop again, and never inside the publisher's call.
TEST(EventBus, AMessagePublishedInATurnIsHeardWhenTheTurnEnds) {
    EventBus bus;
    QObject context;
    QEventLoop loop;
    bool published = false;
    bool heardAfterPublishing = false;
    bus.listen(&context, [&](const WsMessage&) {
        // Takes the flag as it stands at the moment of hearing: a delivery from inside emitMessage
        // would still find it false.
        heardAfterPublishing = published;
        loop.quit();
    });
    QTimer::singleShot(0, &context, [&] {
        bus.emitMessage(WsMessage{"in-turn"});
        published = true;
    });
    QElapsedTimer took;
    took.start();
    // Ends the loop if the message never wakes it, so the test fails on the elapsed time instead
    // of hanging.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(heardAfterPublishing);
    EXPECT_LT(took.elapsed(), 1000) << "the message waited for something else to wake the loop";
}

// Messages from another thread and from the listeners' own thread's turns are heard in the order
// they were published.
TEST(EventBus, MessagesFromAnotherThreadAndFromTurnsKeepTheirOrder) {
    EventBus bus;
    QObject context;
    std::vector<std::string> got;
    bus.listen(&context, [&](const WsMessage& m) { got.push_back(m.type); });
    std::vector<std::string> expected;
    constexpr int kRounds = 50;
    // The expected order alternates: w0, m0, w1, m1 and so on.
    for (int i = 0; i < kRounds; ++i) {
        expected.push_back("w" + std::to_string(i));
        expected.push_back("m" + std::to_string(i));
    }
    std::atomic<int> mainPublished{0};
    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            bus.emitMessage(WsMessage{"w" + std::to_string(i)});
            QMetaObject::invokeMethod(
                &context,
                [&, i] {
                    bus.emitMessage(WsMessage{"m" + std::to_string(i)});
                    ++mainPublished;
                },
                Qt::QueuedConnection);
            // Holds back the next w message until the main thread has published this round's m: in
            // round 0 it waits for the count to reach 1. Without it w1 could overtake m0.
            while (mainPublished.load() <= i)
                std::this_thread::yield();
        }
    });
    ASSERT_TRUE(test::waitUntil([&] { return got.size() == expected.size(); }, 10000));
    // Joining comes after the wait because the worker depends on calls that this thread's loop
    // runs; joining first would block both for good.
    worker.join();
    EXPECT_EQ(got, expected);
}

TEST(EventBus, EmitEventBuildsTheEnvelope) {
    EventBus bus;
    QObject context;
    std::vector<WsMessage> got;
    bus.listen(&context, [&](const WsMessage& m) { got.push_back(m); });
    bus.emitEvent(WsEventType::orderStatusChanged, Json{{"id", "o1"}}, 42, "t1");
    ASSERT_TRUE(spinUntil([&] { return !got.empty(); }));
    // Compares the encoded text, so the order of the keys counts as well as their values.
    EXPECT_EQ(
        got[0].encode(),
        R"({"type":"order.statusChanged","payload":{"id":"o1"},"lsn":42,"targetDeviceId":"t1"})");
}

TEST(EventBus, DisposedBusDropsAndGoneContextStopsListening) {
    EventBus bus;
    std::vector<std::string> got;
    auto context = std::make_unique<QObject>();
    QObject other;
    bus.listen(context.get(), [&](const WsMessage& m) { got.push_back("ctx:" + m.type); });
    bus.listen(&other, [&](const WsMessage& m) { got.push_back(m.type); });

    bus.emitMessage(WsMessage{"one"});
    context.reset();  // its queued delivery must not run either
    // "one" is still waiting here and the other listener hears it all the same: disposal drops
    // what is emitted later, not what is already queued.
    bus.dispose();
    bus.emitMessage(WsMessage{"two"});
    spinFor(20);
    EXPECT_EQ(got, std::vector<std::string>{"one"});
    EXPECT_TRUE(bus.isDisposed());
}

TEST(PrintResultBuffer, KeepsTheLastHundredStampedResults) {
    EventBus bus;
    PrintResultBuffer buffer;
    buffer.attach(bus);
    QObject context;
    std::vector<Json> streamed;
    buffer.listen(&context, [&](const Json& r) { streamed.push_back(r); });

    bus.emitEvent(WsEventType::printStatus);  // no payload: nothing to keep
    // An event of another type; were it kept, n = -1 would show up in the stream and break the
    // count of 101.
    bus.emitEvent(WsEventType::printRequested, Json{{"n", -1}});
    for (int i = 0; i < 101; ++i)
        bus.emitEvent(WsEventType::printStatus, Json{{"n", i}});
    ASSERT_TRUE(spinUntil([&] { return streamed.size() == 101; }));

    const auto results = buffer.results();
    ASSERT_EQ(results.size(), PrintResultBuffer::kCapacity);
    // The values run from 0 to 100, so dropping the oldest leaves 1 to 100.
    EXPECT_EQ(results.front()["n"], 1) << "the 101st pushed out the first";
    EXPECT_EQ(results.back()["n"], 100);
    for (const Json& r : results) {
        ASSERT_TRUE(r.contains("at"));
        const std::string at = r["at"];
        // Ten characters of date, the T at index 10 and twelve of time down to milliseconds make
        // 23; a closing Z would mark the time as UTC.
        EXPECT_EQ(at.size() >= 23 && at[10] == 'T' && at.back() != 'Z', true) << at;
    }
    // The stream passes on the result that the buffer has since pushed out.
    EXPECT_EQ(streamed.front()["n"], 0);

    buffer.dispose();
    EXPECT_TRUE(buffer.results().empty());
    // After disposal the bus still works, but this result must reach neither the buffer nor its
    // listener.
    bus.emitEvent(WsEventType::printStatus, Json{{"n", 200}});
    spinFor(20);
    EXPECT_EQ(streamed.size(), 101u);
}

}  // namespace
}  // namespace kelmor
