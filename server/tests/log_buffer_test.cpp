// The log buffer on the real root log stream: what it keeps, what it announces and when, and the
// two service definitions around it.
#include "server/core/services/log_buffer.h"

#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/service_container.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <QObject>

#include <string>
#include <vector>

using namespace kelmor;

namespace {

// A buffer on the root stream for the length of one test.
struct AttachedBuffer {
    // Declared before sink, whose initializer uses it. The destructor body runs before the members
    // are destroyed, so the stream lets go of the buffer while it still exists.
    std::shared_ptr<LogBuffer> buffer = std::make_shared<LogBuffer>();
    logging::SinkId sink = buffer->attachToLoggerRoot();
    ~AttachedBuffer() { logging::unsubscribe(sink); }
};

std::vector<std::string> messagesOf(const std::vector<LogRecord>& records) {
    std::vector<std::string> out;
    for (const LogRecord& r : records)
        out.push_back(r.message);
    return out;
}

// Both ends are included, so numbered(101, 600) holds 500 texts.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i)
        out.push_back("record " + std::to_string(i));
    return out;
}

}  // namespace

TEST(LogBuffer, KeepsTheLast500RecordsInOrder) {
    logging::setRootLevel(LogLevel::Info);
    AttachedBuffer attached;
    const Logger log{"log_buffer_test"};
    for (int i = 1; i <= 600; ++i)
        log.info("record " + std::to_string(i));

    // Of 600 records the oldest 100 are pushed out, leaving 101 to 600, oldest first.
    EXPECT_EQ(messagesOf(attached.buffer->records()), numbered(101, 600));
    EXPECT_EQ(attached.buffer->records().front().logger, "log_buffer_test");
}

TEST(LogBuffer, FineRecordsNeverReachItAtTheRootLevel) {
    // The root level is shared by the whole process, so each test that logs through the root sets
    // it instead of relying on what an earlier test left.
    logging::setRootLevel(LogLevel::Info);
    AttachedBuffer attached;
    const Logger log{"log_buffer_test"};
    log.fine("record 1");
    log.info("record 2");
    log.warning("record 3", "the error");
    log.severe("record 4");

    const auto records = attached.buffer->records();
    EXPECT_EQ(messagesOf(records), numbered(2, 4));
    // Fatal, because the next lines index the second record.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].level, LogLevel::Warning);
    EXPECT_EQ(records[1].error, "the error");
}

TEST(LogBuffer, AnnouncesEachRecordLaterAndNothingOnClear) {
    logging::setRootLevel(LogLevel::Info);
    AttachedBuffer attached;
    QObject listener;
    std::vector<std::string> heard;
    attached.buffer->listen(&listener, [&](const LogRecord& r) { heard.push_back(r.message); });
    const Logger log{"log_buffer_test"};
    log.info("record 1");
    log.info("record 2");
    EXPECT_TRUE(heard.empty());  // never inside the logging call

    // Announcements wait for the event loop, so it has to run before the listener can have heard
    // anything. The records themselves are stored during the logging call.
    test::spinFor(20);
    EXPECT_EQ(heard, numbered(1, 2));

    attached.buffer->clear();
    test::spinFor(20);
    EXPECT_TRUE(attached.buffer->records().empty());
    // Clearing empties the buffer silently; a listener that mirrors the records learns nothing of
    // it until another record arrives.
    EXPECT_EQ(heard, numbered(1, 2));

    log.info("record 3");
    test::spinFor(20);
    EXPECT_EQ(messagesOf(attached.buffer->records()), numbered(3, 3));
    EXPECT_EQ(heard, numbered(1, 3));
}

TEST(LogBuffer, AfterDisposalItKeepsRecordsButAnnouncesNone) {
    // Not attached to the root stream: records are added by hand, so disposal is tested apart from
    // any subscription.
    LogBuffer buffer;
    QObject listener;
    int heard = 0;
    buffer.listen(&listener, [&](const LogRecord&) { ++heard; });
    buffer.add(LogRecord{DateTime::now(), LogLevel::Info, "t", "before"});
    // Disposal empties the buffer but does not take back the announcement already waiting for
    // "before". That one is still delivered below, which is why heard ends at 1 and not 0, while
    // "after" is stored without being announced.
    buffer.dispose();
    EXPECT_TRUE(buffer.records().empty());
    buffer.add(LogRecord{DateTime::now(), LogLevel::Info, "t", "after"});

    test::spinFor(20);
    EXPECT_EQ(messagesOf(buffer.records()), std::vector<std::string>{"after"});
    EXPECT_EQ(heard, 1);
}

TEST(LogBuffer, TheProviderFollowsTheRootStreamUntilTheContainerIsDisposed) {
    logging::setRootLevel(LogLevel::Info);
    const Logger log{"log_buffer_test"};
    ServiceContainer container;
    auto buffer = test::runTask(container.get(logBufferProvider()));
    log.info("record 1");
    EXPECT_EQ(messagesOf(buffer->records()), numbered(1, 1));

    container.dispose();
    log.info("record 2");
    // A disposed buffer still accepts records, as the test above shows. Finding it empty here
    // therefore means that disposing the container also ended the subscription to the root stream.
    EXPECT_TRUE(buffer->records().empty());
}

TEST(LogBuffer, TheRecordsFeedGivesTheWholeBufferAgainAfterEachRecord) {
    logging::setRootLevel(LogLevel::Info);
    const Logger log{"log_buffer_test"};
    ServiceContainer container;
    auto buffer = test::runTask(container.get(logBufferProvider()));
    // Logged before the feed exists, so latest() can only hold it if the feed starts from the
    // buffer's content.
    log.info("record 1");
    auto feed = test::runTask(container.get(logRecordsProvider()));
    EXPECT_EQ(messagesOf(feed->latest()), numbered(1, 1));

    std::vector<std::vector<std::string>> lists;
    QObject::connect(
        feed.get(), &LogRecordsFeed::recordsChanged,
        [&](const std::vector<LogRecord>& records) { lists.push_back(messagesOf(records)); });
    log.info("record 2");
    test::spinFor(20);
    // One record gives one signal carrying the full list, not just the new record. The check is
    // fatal because back() needs a non-empty vector.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists.back(), numbered(1, 2));

    // A clear shows only with the next record.
    buffer->clear();
    test::spinFor(20);
    EXPECT_EQ(lists.size(), 1u);
    // The feed keeps its own last list, so after the clear it still shows records 1 and 2 while
    // the buffer is empty. Record 3 then replaces that list with the buffer's content, which is
    // record 3 alone.
    EXPECT_EQ(messagesOf(feed->latest()), numbered(1, 2));
    log.info("record 3");
    test::spinFor(20);
    EXPECT_EQ(lists.back(), numbered(3, 3));
    container.dispose();
}
