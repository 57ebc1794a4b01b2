/*
 * Follows a record from a Logger call through the root level filter to the subscribed sinks. A
 * call on the loop thread reaches the sinks before it returns, while one from another thread waits
 * for the event loop. Sinks are shared by the whole process, so the tests unsubscribe what they
 * add.
 */
#include "core/utils/logger.h"

#include "tests/support/event_loop.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace kelmor {
namespace {

// Collects the records that reach the root stream, with the thread that delivered each.
class Capture {
public:
    Capture()
        : id_(logging::subscribe([this](const LogRecord& r) {
              records.push_back(r);
              threads.push_back(QThread::currentThread());
          })) {}
    // The sink holds a pointer to this object, so it must be gone before the members are
    // destroyed.
    ~Capture() { logging::unsubscribe(id_); }
    std::vector<LogRecord> records;
    std::vector<QThread*> threads;

private:
    // Declared last because members are initialised in declaration order: both vectors exist
    // before the sink that fills them is subscribed.
    logging::SinkId id_;
};

TEST(Logging, RootLevelInfoKeepsFineRecordsFromEverySink) {
    // The count of three below depends on this level; with a lower one the fine record would
    // arrive too.
    ASSERT_EQ(logging::rootLevel(), LogLevel::Info);
    Capture capture;
    const Logger log{"order_write_service"};
    log.fine("hidden");
    log.info("shown");
    log.warning("careful", "the error");
    log.severe("broken");
    ASSERT_EQ(capture.records.size(), 3u);
    EXPECT_EQ(capture.records[0].message, "shown");
    EXPECT_EQ(capture.records[0].logger, "order_write_service");
    EXPECT_EQ(capture.records[1].level, LogLevel::Warning);
    EXPECT_EQ(capture.records[1].error, "the error");
    EXPECT_EQ(capture.records[2].level, LogLevel::Severe);
    EXPECT_FALSE(capture.records[0].time.isUtc());
}

TEST(Logging, RecordFromAWorkerThreadReachesTheSinksOnTheLoopThread) {
    Capture capture;
    std::thread worker([] { Logger{"pin_check"}.info("from the worker"); });
    // Joining first proves the call has finished, so an empty list means the record is queued and
    // not merely late.
    worker.join();
    EXPECT_TRUE(capture.records.empty());  // handed to the loop, not delivered on the worker

    ASSERT_TRUE(test::spinUntil([&] { return !capture.records.empty(); }));
    EXPECT_EQ(capture.records[0].message, "from the worker");
    EXPECT_EQ(capture.threads[0], QCoreApplication::instance()->thread());
}

TEST(Logging, FailingSinkNeitherReachesTheCallerNorStopsOtherSinks) {
    const logging::SinkId failing =
        logging::subscribe([](const LogRecord&) { throw std::runtime_error("sink broke"); });
    Capture capture;
    EXPECT_NO_THROW(Logger{"main"}.info("still delivered"));
    // Done before the assertion, which leaves the test on failure and would otherwise keep the
    // throwing sink subscribed for later tests.
    logging::unsubscribe(failing);
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].message, "still delivered");
}

TEST(Logging, UnsubscribedSinkGetsNothingMore) {
    std::vector<std::string> seen;
    const logging::SinkId id =
        logging::subscribe([&](const LogRecord& r) { seen.push_back(r.message); });
    Logger{"main"}.info("a");
    // The sink refers to a local vector, so it must not outlive this test.
    logging::unsubscribe(id);
    Logger{"main"}.info("b");
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace kelmor
