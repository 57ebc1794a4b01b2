// The cloud WebSocket client against a real loopback WebSocket (the fake cloud socket), with
// timers and clock that move only when the test says: the handshake and its token, the
// subscription, pings both ways, events onto the bus, bad frames, the silence check, the
// reconnect delays, refused handshakes, and the rules that keep the token out of the logs and
// off unencrypted links.
#include "server/sync/cloud_ws_client.h"

#include "core/utils/logger.h"
#include "server/core/services/event_bus.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_socket.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Distinctive enough that a plain substring search for it in a log message, an error or a query is
// a sound test for a leak.
constexpr const char* kWsToken = "tok-SECRET-7f3a";
// Compared with the client's first frame as one whole string, so key order, spacing and the order
// of the three types are part of what is checked.
constexpr const char* kSubscribeText =
    R"({"type":"subscribe","payload":{"types":["order.*","payment.*","table.*"]}})";

// Local time that moves with the fake timers.
class TimersClock final : public Clock {
public:
    // Keeps a pointer, so the timers must outlive the clock.
    explicit TimersClock(const FakeTimerSource& timers) : timers_(&timers) {}
    DateTime now() const override {
        // The fake time counts milliseconds and addMicros takes microseconds, hence the factor:
        // advancing the timers by 10 s gives 10'000 ms, so the clock reads 10'000'000 µs after its
        // base. Without a call to advance, the time stands still.
        return DateTime::fromEpochSeconds(1'780'000'000).addMicros(timers_->now().count() * 1000);
    }

private:
    const FakeTimerSource* timers_;
};

// One client with all it depends on. Member order matters: the clock is built from the timers, and
// the client holds raw pointers to both, so they come first and are destroyed last. The context
// comes last, so it is destroyed first and Qt drops the state connection before the vectors its
// slot writes to are gone.
struct WsClientRig {
    FakeTimerSource timers;
    TimersClock clock{timers};
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    // Read anew at each connection attempt; a test resets it to play a machine that is not signed
    // in.
    std::optional<std::string> token = std::string(kWsToken);
    // Zero shows that the client gave up before it even asked for a token.
    int tokenReads = 0;
    std::vector<WsMessage> busMessages;
    std::vector<std::pair<CloudWsStatus, milliseconds>> states;  // with the fake time of each
    std::shared_ptr<CloudWsClient> client;
    QObject context;

    // Connects the listeners but does not start the client, so a test can still change the token
    // or open a log capture, and the first state change is recorded too.
    explicit WsClientRig(std::string url) {
        bus->listen(&context, [this](const WsMessage& m) { busMessages.push_back(m); });
        CloudWsClientDeps deps;
        deps.url = std::move(url);
        deps.readAccessToken = [this]() -> QCoro::Task<std::optional<std::string>> {
            ++tokenReads;
            // A copy: QCoro moves from an lvalue given to co_return, which would empty the
            // stored token after the first read and make every reconnect run without one.
            co_return std::optional<std::string>(token);
        };
        deps.bus = bus;
        deps.timers = &timers;
        deps.clock = &clock;
        client = std::make_shared<CloudWsClient>(std::move(deps));
        QObject::connect(
            client->states().get(), &CloudWsStateFeed::changed, &context,
            [this](const CloudWsState& s) { states.emplace_back(s.status, timers.now()); });
    }
    // Stopping here, while the timers and the clock still exist, keeps the client from using them
    // after they are destroyed. A test that has stopped the client itself skips this.
    ~WsClientRig() {
        if (!client->isStopped()) runTask(client->stop());
    }
    CloudWsStatus status() const { return client->state().status; }
    // Searches the whole history, so a status that came and went between two checks is found,
    // which status() would miss.
    bool ever(CloudWsStatus status) const {
        for (const auto& [s, at] : states)
            if (s == status) return true;
        return false;
    }
    // The fake times at which a connection attempt began.
    std::vector<milliseconds> attemptTimes() const {
        // An attempt without a token also passes through connecting, so this counts attempts that
        // never reach the server.
        std::vector<milliseconds> out;
        for (const auto& [s, at] : states)
            if (s == CloudWsStatus::connecting) out.push_back(at);
        return out;
    }
    // Runs the event loop for 20 ms before it looks, so that an expected empty result means
    // nothing arrived rather than nothing arrived yet. It therefore takes real time at each call,
    // and a caller that needs a certain count wraps it in spinUntil.
    std::vector<WsMessage> cloudEvents() {
        spinFor(20);
        std::vector<WsMessage> out;
        for (const WsMessage& m : busMessages)
            if (m.type == "cloud.event.received") out.push_back(m);
        return out;
    }
};

bool hasFrame(const FakeCloudSocket& fake, const std::string& text) {
    for (const std::string& f : fake.frames())
        if (f == text) return true;
    return false;
}

TEST(CloudWsClient, ConnectsWithTheStoredTokenAndSubscribesFirst) {
    FakeCloudSocket fake;
    // The address already carries a stale token. The checks below want it replaced by the stored
    // one while the tenant parameter survives.
    WsClientRig rig(fake.url("tenant=t1&token=old"));
    LogCapture log("cloud_ws");
    rig.client->start();
    ASSERT_TRUE(spinUntil([&] { return rig.status() == CloudWsStatus::connected; }));

    ASSERT_EQ(fake.handshakeQueries().size(), 1u);
    EXPECT_NE(fake.handshakeQueries()[0].find("tenant=t1"), std::string::npos);
    EXPECT_EQ(fake.handshakeTokens(), std::vector<std::string>{kWsToken});
    EXPECT_EQ(fake.handshakeQueries()[0].find("old"), std::string::npos);
    // The client can read connected before the server has received the subscription, so the frame
    // is waited for.
    ASSERT_TRUE(spinUntil([&] { return !fake.frames().empty(); }));
    EXPECT_EQ(fake.firstFrames().at(0), kSubscribeText);
    // The address is named without its query.
    EXPECT_EQ(log.messages(LogLevel::Info, "cloud WS connected"),
              std::vector<std::string>{"cloud WS connected → " + fake.url()});
}

TEST(CloudWsClient, AnswersPingsAndPutsEventsOnTheBus) {
    FakeCloudSocket fake;
    WsClientRig rig(fake.url("tenant=t1"));
    LogCapture log("cloud_ws");
    rig.client->start();
    ASSERT_TRUE(spinUntil([&] { return rig.status() == CloudWsStatus::connected; }));

    // The request id of a ping must come back in the pong; the ping without an id further down
    // must get a pong without that field.
    ASSERT_TRUE(fake.sendPing("r7"));
    ASSERT_TRUE(spinUntil([&] { return hasFrame(fake, R"({"type":"pong","requestId":"r7"})"); }));
    // Sent before the next ping on purpose: a WebSocket keeps its order, so once that ping is
    // answered this pong has been handled too, and the empty check below proves that neither
    // reached the bus.
    ASSERT_TRUE(fake.sendText(R"({"type":"pong"})"));
    ASSERT_TRUE(fake.sendText(R"({"type":"ping"})"));
    ASSERT_TRUE(spinUntil([&] { return hasFrame(fake, R"({"type":"pong"})"); }));
    EXPECT_TRUE(rig.cloudEvents().empty());

    ASSERT_TRUE(
        fake.sendText(R"({"type":"order.updated","payload":{"order":{"id":"o1"}},"lsn":42})"));
    ASSERT_TRUE(spinUntil([&] { return rig.cloudEvents().size() == 1u; }));
    const WsMessage event = rig.cloudEvents()[0];
    EXPECT_EQ(event.lsn, 42);
    // The whole cloud frame is wrapped under "event" with its key order kept, and its lsn is also
    // lifted onto the bus message.
    EXPECT_EQ((*event.payload)["event"].dump(),
              R"({"type":"order.updated","payload":{"order":{"id":"o1"}},"lsn":42})");

    // Text that is no JSON is dropped and the connection stays; a binary frame is read as text.
    ASSERT_TRUE(fake.sendText("this is not json"));
    // Sent after the bad text, so the arrival of this event shows that the bad frame has been
    // dealt with before the warnings are counted.
    ASSERT_TRUE(fake.sendBinary(QByteArray(R"({"type":"table.statusChanged"})")));
    ASSERT_TRUE(spinUntil([&] { return rig.cloudEvents().size() == 2u; }));
    EXPECT_EQ((*rig.cloudEvents()[1].payload)["event"].dump(), R"({"type":"table.statusChanged"})");
    EXPECT_EQ(rig.cloudEvents()[1].lsn, std::nullopt);
    EXPECT_EQ(log.messages(LogLevel::Warning, "cloud WS bad frame: ").size(), 1u);
    EXPECT_EQ(rig.status(), CloudWsStatus::connected);
    // Still one accepted connection: the bad frame did not cause a quiet reconnect that the status
    // alone would hide.
    EXPECT_EQ(fake.accepted(), 1);
    EXPECT_TRUE(fake.isConnected());
}

TEST(CloudWsClient, ASilentConnectionIsReopenedAfterThreeHeartbeats) {
    FakeCloudSocket fake;
    WsClientRig rig(fake.url());
    LogCapture log("cloud_ws");
    rig.client->start();
    ASSERT_TRUE(spinUntil([&] { return rig.status() == CloudWsStatus::connected; }));
    // Set after the handshake, so the link stays open but the server's answers stop, which a
    // socket error would not reveal.
    fake.setSilent(true);

    // Pings go out at 10, 20 and 30 s; 30 s of silence is not yet more than three heartbeats.
    for (int i = 0; i < 3; ++i) {
        // The timers move at once but the ping crosses a real socket, so each step is followed by
        // a short spin.
        rig.timers.advance(seconds(10));
        spinFor(10);
    }
    EXPECT_TRUE(log.messages(LogLevel::Info, "cloud WS heartbeat missed").empty());
    // Four frames are the subscription and three pings, so index 1 is the first ping.
    ASSERT_TRUE(spinUntil([&] { return fake.frames().size() == 4u; }));
    EXPECT_EQ(fake.frames()[1], R"({"type":"ping"})");

    // Now 40 s have passed without a frame, more than the 30 s allowed, and the check in this step
    // gives the link up.
    rig.timers.advance(seconds(10));
    EXPECT_EQ(log.messages(LogLevel::Info, "cloud WS heartbeat missed"),
              std::vector<std::string>{"cloud WS heartbeat missed — reconnecting"});
    ASSERT_TRUE(spinUntil([&] { return fake.closed() == 1; }));
    fake.setSilent(false);
    // The link had been connected, so the reconnect starts from the shortest delay, 1 s.
    rig.timers.advance(seconds(1));
    ASSERT_TRUE(spinUntil(
        [&] { return fake.accepted() == 2 && rig.status() == CloudWsStatus::connected; }));
}

TEST(CloudWsClient, WithoutATokenItOpensNothingAndRetriesOnTheBackoffSchedule) {
    FakeCloudSocket fake;
    WsClientRig rig(fake.url());
    rig.token.reset();
    LogCapture log("cloud_ws");
    rig.client->start();
    // Nine steps make 540 s, while the eight gaps checked below add up to 183 s. The early delays
    // are shorter than a step, so the gaps rely on timers set during an advance also firing within
    // it, at their own due times.
    for (int i = 0; i < 9; ++i) {
        rig.timers.advance(seconds(60));
        spinFor(5);
    }
    const std::vector<milliseconds> attempts = rig.attemptTimes();
    // Nine attempts give eight gaps; the assertion also guards the indexing in the loop.
    ASSERT_GE(attempts.size(), 9u);
    std::vector<long> gaps;
    for (std::size_t i = 1; i < 9; ++i)
        gaps.push_back(static_cast<long>((attempts[i] - attempts[i - 1]).count() / 1000));
    // The delay doubles from 1 s up to 32 s; the next doubling would be 64 s and is capped at 60
    // s.
    EXPECT_EQ(gaps, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
    EXPECT_TRUE(fake.handshakeQueries().empty());
    EXPECT_FALSE(rig.ever(CloudWsStatus::connected));
    // Said once, not at every attempt: the window's log would hold little else.
    EXPECT_EQ(log.messages(LogLevel::Info, "cloud WS skipped — no token (not signed in)").size(),
              1u);
}

// A refused handshake (an expired token) keeps the delays growing and never reads connected;
// the first completed handshake brings the delay back to 1 s.
TEST(CloudWsClient, OnlyACompletedHandshakeCountsAsConnected) {
    FakeCloudSocket fake;
    fake.setExpired(true);
    WsClientRig rig(fake.url());
    rig.client->start();
    for (std::size_t refused = 1; refused <= 4; ++refused) {
        // Both conditions are needed: the server has seen the handshake, and the client has
        // learned of the refusal and left connecting. Moving the time earlier would distort the
        // gaps.
        ASSERT_TRUE(spinUntil([&] {
            return fake.handshakeQueries().size() == refused &&
                   rig.status() != CloudWsStatus::connecting;
        }));
        // Step a second at a time until the next attempt begins.
        const std::size_t before = rig.attemptTimes().size();
        // Single seconds let the loop end in the very second the attempt begins; the 120 steps are
        // a bound above the longest delay, so a client that stops retrying cannot hang the test.
        for (int s = 0; s < 120 && rig.attemptTimes().size() == before; ++s)
            rig.timers.advance(seconds(1));
    }
    const std::vector<milliseconds> attempts = rig.attemptTimes();
    // Four refusals are each followed by a new attempt, so the fifth is already under way when the
    // loop ends.
    ASSERT_GE(attempts.size(), 5u);
    std::vector<long> gaps;
    for (std::size_t i = 1; i < 5; ++i)
        gaps.push_back(static_cast<long>((attempts[i] - attempts[i - 1]).count() / 1000));
    EXPECT_EQ(gaps, (std::vector<long>{1, 2, 4, 8}));
    EXPECT_FALSE(rig.ever(CloudWsStatus::connected));
    EXPECT_EQ(fake.accepted(), 0);

    // The token is accepted again: the next attempt connects.
    fake.setExpired(false);
    // The fifth attempt may still be refused. The sixth would then come 16 s later, which the 40
    // steps cover.
    for (int s = 0; s < 40 && rig.status() != CloudWsStatus::connected; ++s) {
        // Up to 200 ms of real time for a handshake to finish before the fake time moves on.
        if (spinUntil([&] { return rig.status() == CloudWsStatus::connected; }, 200)) break;
        rig.timers.advance(seconds(1));
    }
    ASSERT_EQ(rig.status(), CloudWsStatus::connected);
    // Without this reset the next delay would have gone on from the grown value.
    EXPECT_EQ(rig.client->nextBackoff(), seconds(1));
    ASSERT_TRUE(fake.dropConnection());
    ASSERT_TRUE(spinUntil([&] { return rig.status() == CloudWsStatus::disconnected; }));
    const milliseconds droppedAt = rig.timers.now();
    rig.timers.advance(seconds(1));
    // The attempt must begin exactly 1 s after the drop in fake time, which confirms the value
    // read from nextBackoff.
    ASSERT_EQ(rig.attemptTimes().back() - droppedAt, seconds(1));
    ASSERT_TRUE(spinUntil([&] { return fake.accepted() == 2; }));
}

// Every record of every logger at every level while it lives.
struct AllLogRecords {
    // Initialised before the constructor body lowers the root level, so it holds the level to put
    // back.
    LogLevel level = logging::rootLevel();
    std::vector<LogRecord> records;
    logging::SinkId sink = 0;
    AllLogRecords() {
        logging::setRootLevel(LogLevel::Fine);
        // The sink captures this object's address, so the object must stay where it was built.
        sink = logging::subscribe([this](const LogRecord& r) { records.push_back(r); });
    }
    // Runs on a failed assertion as well, so later tests do not inherit the low level or a sink
    // that points to a dead object.
    ~AllLogRecords() {
        logging::unsubscribe(sink);
        logging::setRootLevel(level);
    }
};

TEST(CloudWsClient, TheTokenNeverReachesALogRecord) {
    // Lives outside the block below, so records written while the client and the socket are torn
    // down are checked too.
    AllLogRecords log;
    std::vector<LogRecord>& records = log.records;
    {
        FakeCloudSocket fake;
        // The token is also in the configured address, so logging the raw URL would be caught as
        // well as logging the stored token.
        WsClientRig rig(fake.url("tenant=t1&token=" + std::string(kWsToken)));
        rig.client->start();
        ASSERT_TRUE(spinUntil([&] { return rig.status() == CloudWsStatus::connected; }));
        // Set before the drop, so each reconnect is refused and the error paths write their
        // records too.
        fake.setExpired(true);
        ASSERT_TRUE(fake.dropConnection());
        for (std::size_t handshakes = 2; handshakes <= 4; ++handshakes) {
            // The delays here are 1, 2 and 4 s, so ten steps of a second are enough for each
            // handshake.
            for (int s = 0; s < 10 && fake.handshakeQueries().size() < handshakes; ++s) {
                rig.timers.advance(seconds(1));
                spinUntil([&] { return fake.handshakeQueries().size() >= handshakes; }, 300);
            }
            ASSERT_EQ(fake.handshakeQueries().size(), handshakes);
        }
        ASSERT_TRUE(spinUntil([&] { return rig.status() != CloudWsStatus::connecting; }));
        EXPECT_EQ(fake.handshakeTokens().back(), kWsToken);
        if (rig.client->state().error) {
            EXPECT_EQ(rig.client->state().error->find(kWsToken), std::string::npos);
        }
    }
    spinFor(20);
    // With no records at all the loop below would pass without proving anything.
    ASSERT_FALSE(records.empty());
    for (const LogRecord& r : records) {
        EXPECT_EQ(r.message.find(kWsToken), std::string::npos) << r.message;
        if (r.error) {
            EXPECT_EQ(r.error->find(kWsToken), std::string::npos) << *r.error;
        }
    }
}

TEST(CloudWsClient, OnlyEncryptedLinksLeaveThisMachine) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // Plain ws is allowed for the loopback hosts alone, by address or by name. The http case is
    // refused for its scheme although its host is loopback.
    for (const Case& c :
         {Case{"wss://cloud.example/ws?tenant=t1", true}, Case{"ws://127.0.0.1:9000/ws", true},
          Case{"ws://localhost/ws", true}, Case{"ws://[::1]:9000/ws", true},
          Case{"ws://10.1.2.3/ws", false}, Case{"ws://cloud.example/ws?token=x", false},
          Case{"http://127.0.0.1/ws", false}, Case{"not a url", false}}) {
        SCOPED_TRACE(c.url);
        const std::optional<std::string> refusal = CloudWsClient::refusalOf(c.url);
        EXPECT_EQ(!refusal.has_value(), c.allowed);
        if (refusal) {
            // The refusal text must not quote the query, since that is where a token travels.
            EXPECT_EQ(refusal->find("token=x"), std::string::npos);
        }
    }
}

TEST(CloudWsClient, APlainLinkToAnotherHostIsRefusedWithoutAnAttempt) {
    WsClientRig rig("ws://10.1.2.3/ws");
    LogCapture log("cloud_ws");
    rig.client->start();
    // Twice the longest reconnect delay, so a scheduled retry would have shown up.
    rig.timers.advance(seconds(120));
    spinFor(20);
    EXPECT_EQ(rig.status(), CloudWsStatus::error);
    ASSERT_TRUE(rig.client->state().error);
    EXPECT_NE(rig.client->state().error->find("wss://"), std::string::npos);
    // The address is judged before the token is read, so no secret is even fetched for a refused
    // link.
    EXPECT_EQ(rig.tokenReads, 0);
    EXPECT_FALSE(rig.ever(CloudWsStatus::connecting));
    // A refused address is final: no retry is waiting, unlike after a failed attempt.
    EXPECT_EQ(rig.timers.pendingCount(), 0u);
    EXPECT_EQ(log.messages(LogLevel::Warning, "cloud WS URL refused").size(), 1u);
}

// A TLS peer whose certificate nobody vouches for is never trusted: no connection, no request.
TEST(CloudWsClient, AnUntrustedCertificateIsNeverAccepted) {
    TempDir dir;
    const TestCertificates certs = makeThrowAwayCertificates(dir.qpath());
    FakeCloud cloud(FakeCloudTls{certs.serverCertificatePem, certs.serverKeyPem});
    // The address is encrypted and so passes the address rule; what stops the connection is the
    // certificate check.
    WsClientRig rig("wss://localhost:" + std::to_string(cloud.port()) + "/ws");
    rig.client->start();
    ASSERT_TRUE(spinUntil([&] { return rig.status() == CloudWsStatus::error; }));
    // Time for a late connection or request to show itself before its absence is checked.
    spinFor(50);
    EXPECT_FALSE(rig.ever(CloudWsStatus::connected));
    EXPECT_TRUE(cloud.requests().empty());
}

TEST(CloudWsClient, StopClosesTheConnectionForGood) {
    FakeCloudSocket fake;
    WsClientRig rig(fake.url());
    rig.client->start();
    ASSERT_TRUE(spinUntil([&] { return rig.status() == CloudWsStatus::connected; }));
    runTask(rig.client->stop());
    EXPECT_EQ(rig.status(), CloudWsStatus::disconnected);
    EXPECT_TRUE(rig.client->states()->isClosed());
    // The close has to reach the server over the real socket, so it is waited for.
    ASSERT_TRUE(spinUntil([&] { return fake.closed() == 1; }));
    rig.timers.advance(seconds(120));
    spinFor(20);
    EXPECT_EQ(fake.accepted(), 1);
    // Neither a heartbeat nor a reconnect timer is left behind.
    EXPECT_EQ(rig.timers.pendingCount(), 0u);
    // Caught by hand so that the message can be checked; an exception of another type leaves the
    // block and fails the test.
    try {
        rig.client->start();
        FAIL() << "start after stop";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "CloudWsClient already stopped — create a new instance");
    }
}

}  // namespace
}  // namespace kelmor::test
